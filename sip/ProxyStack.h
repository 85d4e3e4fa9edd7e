#pragma once

#include <memory>
#include <string>

namespace sipstack {
class SipStack;
class StackThread;
class TransactionUser;
class Transport;
} // namespace sipstack

// The proxy's SIP stack with its thread and its UDP and TCP transports on one port. Made for one
// binding: a rebind makes a new one. Destroying it shuts the stack and its thread down.
class ProxyStack {
public:
    // The stack waits this long for its thread to end when it goes.
    static constexpr int SHUTDOWN_WAIT_MS = 300;
    // How many random ports are tried for a binding to port 0.
    static constexpr int RANDOM_PORT_ATTEMPTS = 1000;

    // A new stack with the user registered; nothing bound, the thread not started.
    explicit ProxyStack(sipstack::TransactionUser& user);
    ~ProxyStack();
    ProxyStack(const ProxyStack&) = delete;
    ProxyStack& operator=(const ProxyStack&) = delete;

    // Binds UDP, then TCP, on the port and the numeric local address (empty: any); port 0 tries
    // random ports. Answers the port bound; throws sipstack::Transport::Exception.
    unsigned short bind(unsigned short port, const std::string& localAddress);
    void startThread();
    // Unregisters the user first, so nothing the old stack still hands up reaches it.
    void detachUser();

    sipstack::SipStack* stack() const { return stack_.get(); }
    sipstack::Transport* udpTransport() const { return udpTransport_; }
    sipstack::Transport* tcpTransport() const { return tcpTransport_; }

    // A random port candidate: (r + 1024) AND 0xFBFF; 0 when the draw falls below 1024, which is
    // no port to try (0 would bind anywhere, and lower ports are the system's).
    static unsigned short randomPortCandidate(int draw);

private:
    unsigned short bindRandomPort(const std::string& localAddress);
    void bindBoth(unsigned short port, const std::string& localAddress);

    sipstack::TransactionUser* user_;
    std::unique_ptr<sipstack::SipStack> stack_;
    std::unique_ptr<sipstack::StackThread> thread_;
    sipstack::Transport* udpTransport_ = nullptr; // owned by the stack
    sipstack::Transport* tcpTransport_ = nullptr; // owned by the stack
};
