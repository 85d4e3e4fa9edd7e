#pragma once

#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

// Runs `check` in a child process that lacks root's right to ignore file permissions (tests
// may run as root); true when the check answered true there.
inline bool asUnprivilegedUser(const std::function<bool()>& check)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(2);
        }
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace testsupport
