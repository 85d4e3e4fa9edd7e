#pragma once

#include <functional>

namespace netpeer {

// A loopback port for a peer to bind later: one of the program's reserved block (see PortBlock),
// which no other test program and no bind to port 0 takes meanwhile; when no block can be
// reserved, one that was free a moment ago (bound to port 0, read back, closed).
int freeLoopbackPort(bool udp);
// A loopback port that was free a moment ago (bound to port 0, read back, closed), for a peer
// that tries another one itself when the port was taken meanwhile.
int ephemeralLoopbackPort(bool udp);

// Peers that close make writes raise SIGPIPE; the engine ignores it through its signal handler,
// the tests do it here.
void ignoreSigpipe();

// Polls the condition every few milliseconds until it holds or the time is up.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs);

} // namespace netpeer
