#pragma once

// The benchmark's own sockets move to 1024 and above, so that the engine's handle numbers are
// those of an engine running alone.

#include <fcntl.h>
#include <unistd.h>

constexpr int FIRST_HIGH_DESCRIPTOR = 1024;

// The same descriptor renumbered to 1024 or above (the low one closed); negative on failure.
inline int raiseDescriptor(int fd)
{
    if (fd < 0 || fd >= FIRST_HIGH_DESCRIPTOR)
        return fd;
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, FIRST_HIGH_DESCRIPTOR);
    ::close(fd);
    return high;
}
