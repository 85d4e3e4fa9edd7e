#pragma once

// Header-only: the unit tests of the tunnel connections share it.

#include "support/LoopbackSocket.h"

#include <unistd.h>

namespace tunneltest {

// A loopback port nobody listens on: connects to it are refused.
inline int closedPort()
{
    int port = 0;
    ::close(testsupport::bindLoopback(SOCK_STREAM, port));
    return port;
}

} // namespace tunneltest
