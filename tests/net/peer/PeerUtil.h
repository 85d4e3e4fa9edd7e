#pragma once

#include <functional>

namespace netpeer {

// A loopback port that was free a moment ago (bound to port 0, read back, closed).
int freeLoopbackPort(bool udp);

// Peers that close make writes raise SIGPIPE; the engine ignores it through its signal handler,
// the tests do it here.
void ignoreSigpipe();

// Polls the condition every few milliseconds until it holds or the time is up.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs);

} // namespace netpeer
