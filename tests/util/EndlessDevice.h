#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace testsupport {

// Makes, at path, a node of the zero device (an endless, non-regular file) that belongs to the
// test's directory: a link to it stands for a link to /dev/zero, and should the code under
// test write through the link, nothing outside the directory is harmed. Where device nodes
// cannot be made (no root), a FIFO stands in.
inline std::string makeEndlessDevice(const std::string& path)
{
    if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 5)) != 0) {
        ::mkfifo(path.c_str(), 0666);
    }
    return path;
}

} // namespace testsupport
