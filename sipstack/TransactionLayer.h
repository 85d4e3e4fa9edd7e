#pragma once

#include "sipstack/AnsweredTransactions.h"
#include "sipstack/MethodTypes.h"
#include "sipstack/TransactionDestination.h"
#include "sipstack/TransportOutgoing.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct osip;
struct osip_event;
struct osip_message;
struct osip_transaction;

namespace sipstack {

class SipMessage;
class TransactionSender;
class TransactionLayerUser;

// The four RFC 3261 transaction state machines (oSIP's), driven on the stack thread alone: no
// call may come from another thread. The owner calls process() when untilNextDue says work falls
// due (at most every 10 ms or so) for retransmissions and time-outs. The transaction user hears of messages
// from within these calls, once oSIP is done with them, and may call back into the layer.
class TransactionLayer {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // An INVITE server transaction answers 100 Trying itself after this long without an answer.
    static constexpr std::chrono::milliseconds tryingDelay{200};

    TransactionLayer(TransactionSender& sender, TransactionLayerUser& user);
    // Transaction timers and the 100 Trying run on the clock given; a test moves it by hand. The
    // answered transactions kept for retransmissions are bounded per kind (server, client).
    TransactionLayer(TransactionSender& sender, TransactionLayerUser& user, Clock clock,
                     std::size_t answeredBound = AnsweredTransactions::DEFAULT_BOUND);
    ~TransactionLayer();
    TransactionLayer(const TransactionLayer&) = delete;
    TransactionLayer& operator=(const TransactionLayer&) = delete;

    // Starts a client transaction (INVITE or not); an ACK is sent without one. False when the
    // message is no request fit for a transaction (no Via, From, To, Call-ID or CSeq) or the
    // ACK could not be sent.
    bool sendRequest(std::unique_ptr<SipMessage> request, const TransactionDestination& destination);
    // Sends the response through its server transaction, found by the request's transaction id
    // (branch or RFC 2543 id) and CSeq method. Without one the response comes back to be sent
    // without state; null when a transaction took it.
    std::unique_ptr<SipMessage> sendResponse(std::unique_ptr<SipMessage> response);
    // The open server transaction the response answers ends at once, keeping nothing: its
    // answer goes out without state, and a retransmission of its request is a new request.
    void abandonServer(const SipMessage& response);
    // A message read from a transport.
    void receive(std::unique_ptr<SipMessage> message, const TransactionDestination& source);
    // The transport could not deliver this request after send() took it: its client
    // transaction ends with a 503 to the transaction user.
    void transportFailed(const SipMessage& request);
    // The same for the request a transport names by its transaction id and CSeq method.
    void transportFailed(const std::string& transactionId, MethodTypes method);
    // Retransmissions, time-outs and the INVITE server's own 100 Trying that are due.
    void process();
    // How long until process() has work that falls due (a timer, an answered transaction's end,
    // a 100 Trying); none when nothing waits for time.
    std::optional<std::chrono::microseconds> untilNextDue() const;
    // Whether the message read from a transport belongs to an open or answered transaction.
    [[nodiscard]] bool knows(const SipMessage& message) const;

    std::size_t transactionCount() const { return records_.size() + answeredServers_.size() + answeredClients_.size(); }
    // Whether an open transaction sends to or answers the dotted host and port over TCP.
    [[nodiscard]] bool usesConnection(const std::string& host, int port) const;
    // One line per open transaction: "client " or "server " and its request's brief.
    std::vector<std::string> transactionBriefs() const;

private:
    struct Record;
    struct Delivery {
        std::unique_ptr<SipMessage> message;
        bool absorbedAck = false;
    };
    struct TryingDue {
        std::chrono::steady_clock::time_point due;
        osip_transaction* transaction;
        int osipId;
    };

    TransactionLayer(TransactionSender& sender, TransactionLayerUser& user, Clock clock, bool ownClock,
                     std::size_t answeredBound);
    void installCallbacks();

    Record& addRecord(osip_transaction* transaction, const SipMessage& message, TransportType transport, bool server,
                      std::string key);
    // key: the request's server key, none when it lacks the fields of a transaction.
    void startServerTransaction(osip_event* event, const TransactionDestination& source,
                                const std::optional<std::string>& key);
    void addOutgoing(osip_transaction* transaction, osip_message* raw);
    // The bytes of an answer with what names it in a failure report; none when it cannot be
    // encoded.
    static std::optional<TransportOutgoing> encodedOf(const SipMessage& response);
    void keepResponse(Record& record, TransportOutgoing response, const osip_message* raw);
    void sendDueTrying();
    void failWith(osip_transaction* transaction, int code);
    void failClient(osip_transaction* transaction);
    Record* recordOf(osip_transaction* transaction);
    // The headers oSIP is given of a message: throws BaseException when they cannot be copied.
    static osip_message* rawForOsip(const SipMessage& message);
    // The key of the transaction an incoming message belongs to; none without the fields.
    static std::optional<std::string> incomingKeyOf(const SipMessage& message);
    osip_transaction* transactionFor(const std::string& key, bool response) const;
    // The transaction id (branch or RFC 2543 id) with the method: an INVITE and its CANCEL
    // share the id.
    static std::string keyOf(const SipMessage& message, bool server);
    // A branch is unique per client only: a server transaction is also told apart by the top
    // Via's sent-by (RFC 3261 17.2.3).
    static std::string sentByOf(const SipMessage& message);

    // Runs every queued event, frees the transactions that ended, then hands over what is to
    // pass up. Calls from the transaction user meanwhile only queue more.
    void run();
    // The layer drives each transaction itself: oSIP's own lists, walked whole for every
    // message and every tick, stay empty.
    void adopt(osip_transaction* transaction);
    void post(osip_transaction* transaction, osip_event* event);
    void executeAll();
    // An answered non-INVITE only absorbs retransmissions until timer J (server) or K (client):
    // it goes on as a small record of its own, and oSIP's (large) transaction is freed at once.
    void keepAnswered();
    void keepAnsweredServer(osip_transaction* transaction, Record& record);
    void keepAnsweredClient(osip_transaction* transaction, const Record& record);
    bool absorbByAnswered(const SipMessage& message, const std::string& key);
    static std::string answeredBrief(std::string_view key);
    void endDueAnswered();
    // Says once in the log when a kind's bound is met, and again only after it fell to half.
    static void noteAnsweredBound(bool met, const AnsweredTransactions& answered, bool& full, const char* kind);
    // Queues the timer event of every transaction whose earliest deadline passed.
    void postDueTimers();
    // Files the transaction under its earliest deadline not before notBefore (oSIP's clock).
    void scheduleTimers(osip_transaction* transaction, long long notBefore);
    void unscheduleTimers(Record& record, osip_transaction* transaction);
    void freeEnded();
    void deliver();

    static TransactionLayer& layerOf(osip_transaction* transaction);
    static int sendCallback(osip_transaction* transaction, osip_message* message, char* host, int port, int socket);
    static void messageCallback(int type, osip_transaction* transaction, osip_message* message);
    static void killCallback(int type, osip_transaction* transaction);
    static void transportErrorCallback(int type, osip_transaction* transaction, int error);
    int send(osip_transaction* transaction, osip_message* message, const char* host, int port);
    void onMessage(int type, osip_transaction* transaction, osip_message* message);

    long long clockOffsetNow() const;
    void followClock();
    static void shiftDeadlines(osip_transaction* transaction, long long by);

    TransactionSender& sender_;
    TransactionLayerUser& user_;
    Clock clock_;
    // Whether oSIP's deadlines follow clock_ rather than oSIP's own clock.
    bool ownClock_;
    osip* osip_ = nullptr;
    std::unordered_map<osip_transaction*, std::unique_ptr<Record>> records_;
    std::unordered_map<std::string, osip_transaction*> servers_;
    std::unordered_map<std::string, osip_transaction*> clients_;
    std::deque<TryingDue> tryingQueue_;
    // Events in the order they are to run, each with its transaction.
    std::deque<std::pair<osip_transaction*, osip_event*>> events_;
    // (deadline, transaction) for every transaction with a timer running; the deadline is on
    // clock_ in microseconds, which shifting oSIP's deadlines for clock_ leaves as it is.
    std::set<std::pair<long long, osip_transaction*>> deadlines_;
    std::vector<osip_transaction*> ended_;
    // Transactions oSIP put in the state of an answered non-INVITE.
    std::vector<osip_transaction*> completed_;
    AnsweredTransactions answeredServers_;
    AnsweredTransactions answeredClients_;
    bool answeredServersFull_ = false;
    bool answeredClientsFull_ = false;
    std::vector<Delivery> deliveries_;
    // The message being received while oSIP runs its event, with its body.
    std::unique_ptr<SipMessage> incoming_;
    const osip_message* incomingRaw_ = nullptr;
    // clock_ minus oSIP's clock in microseconds, as the deadlines last followed it.
    long long clockOffset_ = 0;
    bool delivering_ = false;
    bool executing_ = false;
};

} // namespace sipstack
