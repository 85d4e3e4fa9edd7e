#pragma once

#include <functional>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

// Runs `check` in a child process that lacks root's right to ignore file permissions (tests
// may run as root); true when the check answered true there.
//
// The child drops every capability but keeps its user: it still owns the directories the test
// made, and reaches them wherever they are (a TMPDIR inside a 0700 home too), while the
// permission bits now apply to it. Nothing the check runs may exec: that would give root its
// capabilities back.
inline bool asUnprivilegedUser(const std::function<bool()>& check)
{
    const pid_t child = ::fork();
    if (child == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
        if (::syscall(SYS_capset, &header, none) != 0) {
            ::_exit(2);
        }
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace testsupport
