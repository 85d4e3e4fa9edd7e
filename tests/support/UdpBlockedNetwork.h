#pragma once

#include <string>

namespace testsupport {

// A network of the test's own in which UDP to 127.0.0.2 is silently dropped, as a firewall drops
// it, while TCP to 127.0.0.2 and everything to 127.0.0.1 pass: the road on which only a tunnel to
// a service on 127.0.0.2 gets through.
//
// The constructor moves the calling thread into a fresh network namespace (unshare -n) and sets
// it up with `ip` (iproute2): loopback up, a veth pair blk0/blk1, a permanent neighbour for
// 127.0.0.2 on blk0, a route to it through blk0 in table 100, the local table's rule moved from
// preference 0 to 100 and a rule at 10 sending UDP to 127.0.0.2 to table 100. Sockets, threads
// and child processes made by this thread while the object lives belong to that network; the
// destructor moves the thread back. Nothing on the machine's own network changes.
//
// Inside, the host has no LAN address: an engine there needs Net/localAddress set to 127.0.0.1.
class UdpBlockedNetwork {
public:
    static constexpr const char* BLOCKED_HOST = "127.0.0.2";
    // How the error of a refused namespace starts, the reason of the skip it causes.
    static constexpr const char* NO_NAMESPACE = "no network namespace: ";

    UdpBlockedNetwork();
    ~UdpBlockedNetwork();
    UdpBlockedNetwork(const UdpBlockedNetwork&) = delete;
    UdpBlockedNetwork& operator=(const UdpBlockedNetwork&) = delete;

    // The thread is inside and the network is set up.
    bool entered() const { return entered_; }
    // The system refused a namespace of our own (no privilege for unshare -n): a test skips.
    bool refused() const { return refused_; }
    // Why it is not entered.
    const std::string& error() const { return error_; }

private:
    [[nodiscard]] bool setUp();
    void leave();

    int home_ = -1; // the namespace the thread came from
    bool entered_ = false;
    bool refused_ = false;
    std::string error_;
};

} // namespace testsupport
