#pragma once

#include "sipstack/TransportType.h"

#include <cstdint>
#include <memory>
#include <string>

namespace sipstack {

class KeepAliveMessage;
class SipMessage;
class SipStackImpl;
class Transport;
class TransactionUser;
class Uri;
struct TcpLimits;

// The SIP stack: UDP and TCP transports, the RFC 3261 transactions, and the queues that join
// them to the thread of its user. Everything of the stack runs on its own reactor, turned by a
// StackThread. Its user's thread calls the thread-safe operations below: what it sends goes on
// a locked queue that wakes the stack thread; what the stack hands up goes on the transaction
// user's queue.
//
// Order of use: create, registerTransactionUser, addTransport (UDP, then TCP on the same port),
// start a StackThread; at the end shutdown(), the thread's shutdown and waitForShutdown, then
// delete the thread and the stack.
class SipStack {
public:
    SipStack();
    // With other bounds on the TCP connections than the defaults (a test's short idle time).
    explicit SipStack(const TcpLimits& tcpLimits);
    // Frees every transaction, transport and queued message; the stack thread must have ended.
    ~SipStack();
    SipStack(const SipStack&) = delete;
    SipStack& operator=(const SipStack&) = delete;

    // Binds a transport on the port (0: one the system picks) and the interface's numeric IPv4
    // address (empty: any). Before the stack thread starts. Throws Transport::Exception with the
    // system's text when it cannot bind; the transport of the other type already bound on that
    // port then goes too, so that the next port tried starts clean. The stack owns the transport.
    Transport* addTransport(TransportType type, unsigned short port,
                            const std::string& interfaceAddress = std::string());

    // One user at a time; it must outlive the stack or be unregistered first. Thread-safe.
    void registerTransactionUser(TransactionUser& user);
    void unregisterTransactionUser(TransactionUser& user);

    // Thread-safe; the stack sends a copy. A request starts a client transaction (an ACK goes
    // without one) towards the top Route with lr, else the Request-URI. A response goes through
    // the server transaction of its request, else without state over the Via's transport: over
    // TCP on the connection its request came in on while that is open; else to the top Via's
    // received (else sent-by) and, over UDP, rport (else the sent-by port, else 5060).
    void send(const SipMessage& message);
    void send(std::unique_ptr<SipMessage> message);
    // A response sent without state, as the stack's own 503 of a full queue: the server
    // transaction of its request, when one is open, ends and keeps nothing, so that refusing a
    // flood costs no memory; a retransmission of the request comes up again. Thread-safe.
    void sendStateless(std::unique_ptr<SipMessage> response);
    // A request towards the URI given instead of its Route or Request-URI. Thread-safe.
    void sendTo(const SipMessage& request, const Uri& destination);
    void sendTo(std::unique_ptr<SipMessage> request, const Uri& destination);
    // The CRLF pair to the numeric host and port; over TCP only on a connection already open
    // (never opening one). Thread-safe.
    void sendTo(const KeepAliveMessage& keepAlive, const std::string& host, int port, TransportType transport);

    // Whether a TCP connection to the numeric host and port is open. Thread-safe.
    bool hasConnection(const std::string& host, int port) const;
    // Counted holds on the TCP connection to the numeric host and port, open now or later: while
    // one is left, the connection is not closed for idleness (a registration over TCP outlives
    // its REGISTER's transaction by far). Each hold wants its release. Thread-safe, in order
    // with the sends.
    void holdConnection(const std::string& host, int port);
    void releaseConnection(const std::string& host, int port);

    // Stops taking work: what is already queued is still sent once, later sends are refused, and
    // the transaction user is handed a ShutdownMessage after the queued work. Thread-safe; once
    // only.
    void shutdown();

    // The host's own IPv4 address in dotted form.
    std::string getHostAddress() const;
    // The transports, connections and open transactions as text, for a status page. Thread-safe:
    // asks the stack thread when it runs, else reads them directly. Waits at most 50 ms for a
    // busy stack thread, then answers "Stack busy".
    std::string dump() const;
    // Messages that came in while the transaction user's queue was full and were answered 503 by
    // the stack or dropped. Thread-safe.
    std::uint64_t shedCount() const;

    // For StackThread: one pass of the stack's reactor, waiting up to the time given for work.
    void process(int maxWaitMs);
    // For StackThread: makes a pass that waits return now. Thread-safe.
    void wake();

private:
    friend class StackThread;
    // Whether a thread turns the stack: until one does (and once it has ended), dump and
    // hasConnection read the stack on the caller's thread.
    void setTurned(bool turned);

    std::unique_ptr<SipStackImpl> impl_;
};

} // namespace sipstack
