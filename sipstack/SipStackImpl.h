#pragma once

#include "sipstack/TcpTransport.h"
#include "sipstack/TransactionLayer.h"
#include "sipstack/TransactionLayerUser.h"
#include "sipstack/TransactionSender.h"
#include "sipstack/TransportReceiver.h"
#include "sipstack/TransportType.h"
#include "sipstack/Uri.h"
#include "util/Reactor.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class DnsResolver;

namespace sipstack {

class HostLookup;
class Message;
class SipMessage;
class Transport;
class TransactionUser;

// The stack behind SipStack. Everything but the thread-safe entries (marked) runs on the stack
// thread: the reactor, the transports, the transaction layer and the DNS look-ups. The user's
// thread reaches it through the locked command queue, which wakes the reactor; the stack reaches
// the user through the user's own locked queue.
class SipStackImpl : private TransportReceiver, private TransactionSender, private TransactionLayerUser {
public:
    // How often the transactions' timers are looked at.
    static constexpr std::chrono::milliseconds tickInterval{10};
    // How long a question for the stack thread waits for its answer: hasConnection's, and
    // dump's, which a status page on the user's thread asks for and must not be held up by a
    // busy stack.
    static constexpr std::chrono::milliseconds queryWait{500};
    static constexpr std::chrono::milliseconds dumpWait{50};
    static constexpr int defaultPort = 5060;

    explicit SipStackImpl(const TcpLimits& tcpLimits);
    ~SipStackImpl() override;
    SipStackImpl(const SipStackImpl&) = delete;
    SipStackImpl& operator=(const SipStackImpl&) = delete;

    // Before the stack thread starts.
    Transport* addTransport(TransportType type, unsigned short port, const std::string& interfaceAddress);

    // Thread-safe.
    void registerTransactionUser(TransactionUser& user);
    void unregisterTransactionUser(TransactionUser& user);
    void send(std::unique_ptr<SipMessage> message, std::optional<Uri> destination);
    void sendStateless(std::unique_ptr<SipMessage> response);
    void sendKeepAlive(const std::string& host, int port, TransportType transport);
    bool hasConnection(const std::string& host, int port);
    void holdConnection(const std::string& host, int port);
    void releaseConnection(const std::string& host, int port);
    void shutdown();
    std::string dump();
    void wake();
    std::uint64_t shedCount() const { return shed_.load(std::memory_order_relaxed); }

    // The stack thread's.
    void process(int maxWaitMs);
    // Whether a thread turns the stack; while none does, questions are answered on the caller's
    // thread. Thread-safe.
    void setTurned(bool turned);

private:
    struct Command {
        enum class Kind { Send, SendStateless, KeepAlive, Hold, Release, Query };
        Kind kind;
        std::unique_ptr<SipMessage> message;
        std::optional<Uri> destination;
        std::string host;
        int port = 0;
        TransportType transport = TransportType::UDP;
        std::function<void()> query;
    };
    using Resolved = std::function<void(const InetAddr* address, const std::string& failure)>;

    void dropPartner(TransportType failed, unsigned short port);
    void post(Command command);
    // Runs the work on the stack thread and waits up to the time for its answer; busy when none
    // came.
    template <typename T>
    T ask(const std::function<T()>& work, T busy, std::chrono::milliseconds wait);

    // Whether the pass may wait for its sockets: no command is queued. From then until the
    // commands are taken, a command posted wakes the stack thread; otherwise it is awake anyway.
    bool mayWait();
    void runCommands();
    void run(Command& command);
    void handOverShutdown();

    void sendRequest(std::unique_ptr<SipMessage> request, const std::optional<Uri>& destination);
    void startClient(std::unique_ptr<SipMessage> request, const TransactionDestination& destination);
    void sendResponse(std::unique_ptr<SipMessage> response);
    void sendWithoutState(std::unique_ptr<SipMessage> response);
    void keepAlive(const std::string& host, int port, TransportType type);
    void holdOrRelease(const std::string& host, int port, bool hold);
    // The request the transport could not send (or whose destination did not resolve) ends with
    // a 503 of the stack's own.
    void failRequest(const SipMessage& request, const std::string& reason);
    void resolve(const std::string& host, Resolved then);
    void sweepLookups();

    Transport* transportFor(TransportType type) const;
    std::string dumpNow() const;
    void handUp(std::unique_ptr<Message> message);
    // While the user's queue is full: answers a new request 503 and drops what belongs to no
    // transaction; true when the message went no further.
    bool shed(const SipMessage& message);
    [[nodiscard]] bool userQueueFull();
    // What the pass handed up goes to the user's queue at its end, in one go.
    void flushHandedUp();

    // TransportReceiver
    void onMessage(std::unique_ptr<SipMessage> message, const TransportSource& source) override;
    void onFailure(const TransportFailure& failure) override;
    bool connectionInUse(const InetAddr& peer) const override;
    // TransactionSender
    bool send(const SipMessage& message, const TransactionDestination& destination) override;
    bool sendEncoded(const TransportOutgoing& outgoing, const TransactionDestination& destination) override;
    // The transport and address of the destination; null when none.
    Transport* routeTo(const TransactionDestination& destination, InetAddr& address) const;
    static void warnNoRoute(const TransactionDestination& destination, const std::string& what);
    // TransactionLayerUser
    void onMessage(std::unique_ptr<SipMessage> message, bool absorbedAck) override;

    // Declared first: everything below lives on it and goes before it.
    Reactor reactor_{Reactor::Role::Private};
    TcpLimits tcpLimits_;
    std::vector<std::unique_ptr<Transport>> transports_;
    Transport* udp_ = nullptr;
    TcpTransport* tcp_ = nullptr;
    TransactionLayer layer_{*this, *this};
    std::unique_ptr<DnsResolver> resolver_;
    std::list<std::unique_ptr<HostLookup>> lookups_;
    std::chrono::steady_clock::time_point nextTick_;

    std::mutex commandMutex_;
    std::deque<Command> commands_;
    bool shutdownAsked_ = false;
    // The stack thread waits for its sockets, or is about to.
    bool waiting_ = false;

    std::mutex userMutex_;
    TransactionUser* user_ = nullptr;
    // The stack thread's.
    bool shutdownHandedOver_ = false;
    std::vector<std::unique_ptr<Message>> handedUp_;
    std::atomic<std::uint64_t> shed_{0};

    // Held while a question is answered on the caller's thread, and while a thread starts or
    // stops turning the stack.
    std::mutex turnMutex_;
    bool turned_ = false;
};

} // namespace sipstack
