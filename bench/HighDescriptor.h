#pragma once

// The engine's reactor watches descriptors 0 to 1023 only; the benchmark's own sockets move above
// them so that all of those stay for the engine.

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
