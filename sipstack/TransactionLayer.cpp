#include "sipstack/TransactionLayer.h"

#include "sipstack/BaseException.h"
#include "sipstack/Helper.h"
#include "sipstack/Log.h"
#include "sipstack/OsipSupport.h"
#include "sipstack/OsipTimerEvents.h"
#include "sipstack/SipMessage.h"
#include "sipstack/TransactionLayerUser.h"
#include "sipstack/TransactionMessages.h"
#include "sipstack/TransactionSender.h"

#include <sys/time.h>

#include <algorithm>
#include <array>
#include <climits>
#include <ctime>
#include <initializer_list>
#include <optional>

#include <osip2/osip.h>

namespace sipstack {

namespace {

constexpr long long microsPerSecond = 1000000;

// What a message announcement of oSIP means for the transaction user.
enum class Upward { Nothing, Message, AbsorbedAck, Timeout };

Upward upwardOf(int type)
{
    switch (type) {
    case OSIP_ICT_STATUS_1XX_RECEIVED:
    case OSIP_ICT_STATUS_2XX_RECEIVED:
    case OSIP_ICT_STATUS_2XX_RECEIVED_AGAIN:
    case OSIP_ICT_STATUS_3XX_RECEIVED:
    case OSIP_ICT_STATUS_4XX_RECEIVED:
    case OSIP_ICT_STATUS_5XX_RECEIVED:
    case OSIP_ICT_STATUS_6XX_RECEIVED:
    case OSIP_IST_INVITE_RECEIVED:
    case OSIP_NICT_STATUS_1XX_RECEIVED:
    case OSIP_NICT_STATUS_2XX_RECEIVED:
    case OSIP_NICT_STATUS_2XX_RECEIVED_AGAIN:
    case OSIP_NICT_STATUS_3XX_RECEIVED:
    case OSIP_NICT_STATUS_4XX_RECEIVED:
    case OSIP_NICT_STATUS_5XX_RECEIVED:
    case OSIP_NICT_STATUS_6XX_RECEIVED:
    case OSIP_NIST_REGISTER_RECEIVED:
    case OSIP_NIST_BYE_RECEIVED:
    case OSIP_NIST_OPTIONS_RECEIVED:
    case OSIP_NIST_INFO_RECEIVED:
    case OSIP_NIST_CANCEL_RECEIVED:
    case OSIP_NIST_NOTIFY_RECEIVED:
    case OSIP_NIST_SUBSCRIBE_RECEIVED:
    case OSIP_NIST_UNKNOWN_REQUEST_RECEIVED:
        return Upward::Message;
    case OSIP_IST_ACK_RECEIVED:
        return Upward::AbsorbedAck;
    case OSIP_ICT_STATUS_TIMEOUT:
    case OSIP_NICT_STATUS_TIMEOUT:
        return Upward::Timeout;
    default:
        return Upward::Nothing;
    }
}

type_t incomingEventType(const SipMessage& message)
{
    if (message.isRequest()) {
        switch (message.method()) {
        case MethodTypes::INVITE:
            return RCV_REQINVITE;
        case MethodTypes::ACK:
            return RCV_REQACK;
        default:
            return RCV_REQUEST;
        }
    }
    const int code = message.statusCode();
    return code < 200 ? RCV_STATUS_1XX : code < 300 ? RCV_STATUS_2XX : RCV_STATUS_3456XX;
}

long long micros(const timeval& time)
{
    return time.tv_sec * microsPerSecond + time.tv_usec;
}

// oSIP marks a timer that does not run with tv_sec -1.
void shiftTime(timeval& time, long long by)
{
    if (time.tv_sec == -1) {
        return;
    }
    const long long moved = micros(time) - by;
    time.tv_sec = static_cast<time_t>(moved / microsPerSecond);
    time.tv_usec = static_cast<suseconds_t>(moved % microsPerSecond);
}

long long osipNow()
{
    timeval now{};
    osip_gettimeofday(&now, nullptr);
    return micros(now);
}

// The deadlines of the transaction's timers, null where its kind has fewer.
std::array<timeval*, 3> timersOf(osip_transaction_t* transaction)
{
    if (osip_ict_t* ict = transaction->ict_context) {
        return {&ict->timer_a_start, &ict->timer_b_start, &ict->timer_d_start};
    }
    if (osip_nict_t* nict = transaction->nict_context) {
        return {&nict->timer_e_start, &nict->timer_f_start, &nict->timer_k_start};
    }
    if (osip_ist_t* ist = transaction->ist_context) {
        return {&ist->timer_g_start, &ist->timer_h_start, &ist->timer_i_start};
    }
    if (osip_nist_t* nist = transaction->nist_context) {
        return {&nist->timer_j_start, nullptr, nullptr};
    }
    return {nullptr, nullptr, nullptr};
}

std::optional<long long> earliestTimer(osip_transaction_t* transaction, long long notBefore)
{
    std::optional<long long> earliest;
    for (const timeval* deadline : timersOf(transaction)) {
        if (deadline && deadline->tv_sec != -1 && micros(*deadline) >= notBefore) {
            earliest = std::min(earliest.value_or(LLONG_MAX), micros(*deadline));
        }
    }
    return earliest;
}

template <typename Context>
using NeedTimer = osip_event_t* (*)(Context*, state_t, int);

template <typename Context>
osip_event_t* firstDue(Context* context, const osip_transaction_t* transaction,
                       std::initializer_list<NeedTimer<Context>> tests)
{
    for (NeedTimer<Context> test : tests) {
        if (osip_event_t* event = test(context, transaction->state, transaction->transactionid)) {
            return event;
        }
    }
    return nullptr;
}

// The one timer event due for the transaction, tested in the order of oSIP's own timer walk
// (a time-out before a retransmission).
osip_event_t* dueTimerEvent(osip_transaction_t* transaction)
{
    switch (transaction->ctx_type) {
    case ICT:
        return firstDue(transaction->ict_context, transaction,
                        {__osip_ict_need_timer_b_event, __osip_ict_need_timer_a_event, __osip_ict_need_timer_d_event});
    case IST:
        return firstDue(transaction->ist_context, transaction,
                        {__osip_ist_need_timer_i_event, __osip_ist_need_timer_h_event, __osip_ist_need_timer_g_event});
    case NICT:
        return firstDue(
            transaction->nict_context, transaction,
            {__osip_nict_need_timer_k_event, __osip_nict_need_timer_f_event, __osip_nict_need_timer_e_event});
    case NIST:
        return firstDue(transaction->nist_context, transaction, {__osip_nist_need_timer_j_event});
    }
    return nullptr;
}

} // namespace

struct TransactionLayer::Record {
    int osipId = 0;
    TransportType transport = TransportType::UDP;
    bool server = false;
    bool invite = false;
    // Client: the request as the transaction user gave it, body included.
    std::unique_ptr<SipMessage> request;
    // Server: the last answer oSIP took, encoded once and kept for retransmissions, and the one
    // it is offered; oSIP drops an answer its state does not allow.
    std::optional<TransportOutgoing> lastResponse;
    const osip_message* lastResponseRaw = nullptr;
    std::optional<TransportOutgoing> offeredResponse;
    const osip_message* offeredResponseRaw = nullptr;
    std::string key;
    // Server: where the request came from. Over a connection the answers go back on it, whatever
    // the Via says (RFC 3261 18.2.2). Client: where the request goes.
    TransactionDestination remote;
    bool answered = false;
    // Client: a final answer went up, the peer's or the layer's own 408 or 503; no other may
    // follow it.
    bool finalPassed = false;
    // Its entry in deadlines_.
    std::optional<long long> deadline;
    // Server: where the kept answer went.
    TransactionDestination lastResponseDestination;
};

TransactionLayer::TransactionLayer(TransactionSender& sender, TransactionLayerUser& user)
    : TransactionLayer(
          sender, user, [] { return std::chrono::steady_clock::now(); }, false, AnsweredTransactions::DEFAULT_BOUND)
{
}

TransactionLayer::TransactionLayer(TransactionSender& sender, TransactionLayerUser& user, Clock clock,
                                   std::size_t answeredBound)
    : TransactionLayer(sender, user, std::move(clock), true, answeredBound)
{
}

TransactionLayer::TransactionLayer(TransactionSender& sender, TransactionLayerUser& user, Clock clock, bool ownClock,
                                   std::size_t answeredBound)
    : sender_(sender),
      user_(user),
      clock_(std::move(clock)),
      ownClock_(ownClock),
      answeredServers_(answeredBound),
      answeredClients_(answeredBound)
{
    Osip::ready();
    if (osip_init(&osip_) != 0) {
        throw BaseException("cannot create the transaction state machines");
    }
    osip_set_application_context(osip_, this);
    installCallbacks();
    clockOffset_ = clockOffsetNow();
}

TransactionLayer::~TransactionLayer()
{
    for (auto& [transaction, event] : events_) {
        osip_event_free(event);
    }
    for (auto& [transaction, record] : records_) {
        osip_transaction_free2(transaction);
    }
    records_.clear();
    osip_release(osip_);
}

void TransactionLayer::installCallbacks()
{
    osip_set_cb_send_message(osip_, &TransactionLayer::sendCallback);
    for (int type = 0; type < OSIP_MESSAGE_CALLBACK_COUNT; ++type) {
        osip_set_message_callback(osip_, type, &TransactionLayer::messageCallback);
    }
    for (int type = 0; type < OSIP_KILL_CALLBACK_COUNT; ++type) {
        osip_set_kill_transaction_callback(osip_, type, &TransactionLayer::killCallback);
    }
    for (int type = 0; type < OSIP_TRANSPORT_ERROR_CALLBACK_COUNT; ++type) {
        osip_set_transport_error_callback(osip_, type, &TransactionLayer::transportErrorCallback);
    }
}

// ---- calls from the owner --------------------------------------------------------------------

bool TransactionLayer::sendRequest(std::unique_ptr<SipMessage> request, const TransactionDestination& destination)
{
    if (!request || !request->isRequest()) {
        return false;
    }
    followClock();
    if (request->method() == MethodTypes::ACK) {
        return sender_.send(*request, destination);
    }
    osip_message_t* raw = nullptr;
    try {
        raw = rawForOsip(*request);
    } catch (const BaseException&) {
        return false;
    }
    const bool invite = request->method() == MethodTypes::INVITE;
    osip_transaction_t* transaction = nullptr;
    if (osip_transaction_init(&transaction, invite ? ICT : NICT, osip_, raw) != 0) {
        osip_message_free(raw);
        return false;
    }
    adopt(transaction);
    if (invite) {
        osip_ict_set_destination(transaction->ict_context, osip_strdup(destination.host.c_str()), destination.port);
    } else {
        osip_nict_set_destination(transaction->nict_context, osip_strdup(destination.host.c_str()), destination.port);
    }
    Record& added = addRecord(transaction, *request, destination.transport, false, keyOf(*request, false));
    // A new transaction under the key hears the answers from now on.
    answeredClients_.forget(added.key);
    added.remote = destination;
    added.request = std::move(request);
    clients_[added.key] = transaction;
    addOutgoing(transaction, raw);
    run();
    return true;
}

std::unique_ptr<SipMessage> TransactionLayer::sendResponse(std::unique_ptr<SipMessage> response)
{
    if (!response || !response->isResponse()) {
        return response;
    }
    std::string key;
    try {
        key = keyOf(*response, true);
    } catch (const BaseException&) {
        return response; // no Via: no transaction of ours
    }
    const auto found = servers_.find(key);
    if (found == servers_.end()) {
        // An answered non-INVITE keeps its first final answer, as oSIP's would.
        return answeredServers_.find(key) != nullptr ? nullptr : std::move(response);
    }
    std::optional<TransportOutgoing> encoded = encodedOf(*response);
    if (!encoded) {
        return response;
    }
    // oSIP takes the answer's own headers: it only looks at them, the wire gets the bytes.
    osip_message_t* raw = TransactionMessages::releaseRaw(std::move(response));
    followClock();
    osip_transaction_t* transaction = found->second;
    keepResponse(*records_.at(transaction), std::move(*encoded), raw);
    addOutgoing(transaction, raw);
    run();
    return nullptr;
}

void TransactionLayer::abandonServer(const SipMessage& response)
{
    std::string key;
    try {
        key = keyOf(response, true);
    } catch (const BaseException&) {
        return; // no Via: no transaction of ours
    }
    const auto found = servers_.find(key);
    if (found == servers_.end()) {
        return;
    }
    ended_.push_back(found->second);
    run();
}

void TransactionLayer::receive(std::unique_ptr<SipMessage> message, const TransactionDestination& source)
{
    if (!message) {
        return;
    }
    const std::optional<std::string> key = incomingKeyOf(*message);
    if (key && absorbByAnswered(*message, *key)) {
        return;
    }
    osip_message_t* raw = nullptr;
    try {
        raw = rawForOsip(*message);
    } catch (const BaseException&) {
        return;
    }
    followClock();
    osip_event_t* event = osip_new_outgoing_sipmessage(raw);
    if (!event) {
        osip_message_free(raw);
        return;
    }
    event->type = incomingEventType(*message);
    osip_transaction_t* transaction = key ? transactionFor(*key, message->isResponse()) : nullptr;
    incoming_ = std::move(message);
    incomingRaw_ = raw;
    if (transaction) {
        post(transaction, event);
    } else {
        startServerTransaction(event, source, key);
    }
    run();
}

void TransactionLayer::transportFailed(const SipMessage& request)
{
    const auto found = clients_.find(keyOf(request, false));
    if (found != clients_.end()) {
        failClient(found->second);
    }
}

void TransactionLayer::transportFailed(const std::string& transactionId, MethodTypes method)
{
    if (method != MethodTypes::UNKNOWN) {
        const auto found = clients_.find(transactionId + '\n' + getMethodName(method));
        if (found != clients_.end()) {
            failClient(found->second);
        }
        return;
    }
    // A method the stack has no number for: its name is not known here.
    const std::string prefix = transactionId + '\n';
    for (const auto& [key, transaction] : clients_) {
        if (key.compare(0, prefix.size(), prefix) == 0 && getMethodType(key.substr(prefix.size())) == UNKNOWN) {
            failClient(transaction);
            return;
        }
    }
}

void TransactionLayer::failClient(osip_transaction_t* transaction)
{
    const Record* failing = recordOf(transaction);
    if (failing && failing->finalPassed) {
        // Only the retransmission of an answered request failed: the transaction runs on, to
        // absorb the answer's retransmissions.
        return;
    }
    failWith(transaction, 503);
    ended_.push_back(transaction);
    run();
}

void TransactionLayer::process()
{
    followClock();
    postDueTimers();
    endDueAnswered();
    sendDueTrying();
    run();
}

std::optional<std::chrono::microseconds> TransactionLayer::untilNextDue() const
{
    // Deadlines are on clock_ in microseconds, each as process() compares it.
    const long long now = osipNow() + clockOffset_;
    std::optional<long long> first;
    const auto consider = [&first](std::optional<long long> at) {
        if (at) {
            first = first ? std::min(*first, *at) : *at;
        }
    };
    consider(deadlines_.empty() ? std::nullopt : std::optional<long long>(deadlines_.begin()->first));
    consider(answeredServers_.firstDeadline());
    consider(answeredClients_.firstDeadline());
    std::optional<std::chrono::microseconds> until =
        first ? std::optional<std::chrono::microseconds>(std::max(*first - now, 0LL)) : std::nullopt;
    if (!tryingQueue_.empty()) {
        const auto trying = std::max(std::chrono::duration_cast<std::chrono::microseconds>(tryingQueue_.front().due - clock_()),
                                     std::chrono::microseconds(0));
        until = until ? std::min(*until, trying) : trying;
    }
    return until;
}

bool TransactionLayer::knows(const SipMessage& message) const
{
    const std::optional<std::string> key = incomingKeyOf(message);
    if (!key) {
        return false;
    }
    const AnsweredTransactions& answered = message.isResponse() ? answeredClients_ : answeredServers_;
    return transactionFor(*key, message.isResponse()) != nullptr || answered.find(*key) != nullptr;
}

bool TransactionLayer::usesConnection(const std::string& host, int port) const
{
    // Answered records absorb retransmissions over UDP alone.
    return std::any_of(records_.begin(), records_.end(), [&host, port](const auto& entry) {
        const TransactionDestination& remote = entry.second->remote;
        return remote.transport == TransportType::TCP && remote.port == port && remote.host == host;
    });
}

std::vector<std::string> TransactionLayer::transactionBriefs() const
{
    std::vector<std::string> briefs;
    for (std::string_view key : answeredServers_.keys()) {
        briefs.push_back("server " + answeredBrief(key));
    }
    for (std::string_view key : answeredClients_.keys()) {
        briefs.push_back("client " + answeredBrief(key));
    }
    for (const auto& [transaction, record] : records_) {
        std::string brief = record->server ? "server " : "client ";
        if (record->request) {
            brief += record->request->brief();
        } else if (transaction->orig_request) {
            brief += TransactionMessages::fromRaw(transaction->orig_request)->brief();
        }
        briefs.push_back(std::move(brief));
    }
    return briefs;
}

// ---- transactions ----------------------------------------------------------------------------

TransactionLayer::Record& TransactionLayer::addRecord(osip_transaction_t* transaction, const SipMessage& message,
                                                      TransportType transport, bool server, std::string key)
{
    auto record = std::make_unique<Record>();
    record->osipId = transaction->transactionid;
    record->transport = transport;
    record->server = server;
    record->invite = message.method() == MethodTypes::INVITE;
    record->key = std::move(key);
    Record& added = *record;
    records_[transaction] = std::move(record);
    return added;
}

// The request starts a server transaction; what it cannot start (an ACK, a response) has no
// transaction and goes up as it is.
void TransactionLayer::startServerTransaction(osip_event_t* event, const TransactionDestination& source,
                                              const std::optional<std::string>& key)
{
    osip_transaction_t* transaction = incoming_->isRequest() && key ? osip_create_transaction(osip_, event) : nullptr;
    if (!transaction) {
        osip_event_free(event);
        incomingRaw_ = nullptr;
        deliveries_.push_back({std::move(incoming_), false});
        return;
    }
    adopt(transaction);
    Record& added = addRecord(transaction, *incoming_, source.transport, true, *key);
    added.remote = source;
    servers_[added.key] = transaction;
    if (added.invite) {
        tryingQueue_.push_back({clock_() + tryingDelay, transaction, added.osipId});
    }
    post(transaction, event);
}

void TransactionLayer::addOutgoing(osip_transaction_t* transaction, osip_message_t* raw)
{
    osip_event_t* event = osip_new_outgoing_sipmessage(raw);
    if (!event) {
        osip_message_free(raw);
        return;
    }
    post(transaction, event);
}

std::optional<TransportOutgoing> TransactionLayer::encodedOf(const SipMessage& response)
{
    try {
        return TransportOutgoing{response.encode(), response.getTransactionId(), response.method(),
                                 response.statusCode()};
    } catch (const BaseException&) {
        return std::nullopt;
    }
}

void TransactionLayer::keepResponse(Record& record, TransportOutgoing response, const osip_message_t* raw)
{
    record.answered = true;
    record.offeredResponse = std::move(response);
    record.offeredResponseRaw = raw;
}

void TransactionLayer::sendDueTrying()
{
    const auto now = clock_();
    while (!tryingQueue_.empty() && tryingQueue_.front().due <= now) {
        const TryingDue due = tryingQueue_.front();
        tryingQueue_.pop_front();
        Record* pending = recordOf(due.transaction);
        if (!pending || pending->osipId != due.osipId || pending->answered || !due.transaction->orig_request) {
            continue;
        }
        try {
            std::unique_ptr<SipMessage> trying =
                Helper::makeResponse(*TransactionMessages::fromRaw(due.transaction->orig_request), 100);
            std::optional<TransportOutgoing> encoded = encodedOf(*trying);
            if (!encoded) {
                continue;
            }
            osip_message_t* raw = TransactionMessages::releaseRaw(std::move(trying));
            keepResponse(*pending, std::move(*encoded), raw);
            addOutgoing(due.transaction, raw);
        } catch (const BaseException&) {
            // A request oSIP took but that cannot be answered: its transaction user answers.
        }
    }
}

void TransactionLayer::failWith(osip_transaction_t* transaction, int code)
{
    Record* failing = recordOf(transaction);
    if (!failing || failing->server || failing->finalPassed || !failing->request) {
        return;
    }
    failing->finalPassed = true;
    deliveries_.push_back({Helper::makeResponse(*failing->request, code), false});
}

TransactionLayer::Record* TransactionLayer::recordOf(osip_transaction_t* transaction)
{
    const auto found = records_.find(transaction);
    return found == records_.end() ? nullptr : found->second.get();
}

// oSIP's INVITE transactions build the ACK of a failure from their request and its answer and
// match an ACK by them: they get the whole headers. The others only need what names them.
osip_message_t* TransactionLayer::rawForOsip(const SipMessage& message)
{
    // A response's method is its CSeq's.
    const MethodTypes method = message.method();
    return method == MethodTypes::INVITE || method == MethodTypes::ACK ? TransactionMessages::cloneRaw(message)
                                                                       : TransactionMessages::skeletonRaw(message);
}

std::optional<std::string> TransactionLayer::incomingKeyOf(const SipMessage& message)
{
    try {
        // The ACK of a failure belongs to the INVITE server transaction that sent it.
        if (message.isResponse()) {
            return keyOf(message, false);
        }
        return message.method() != MethodTypes::ACK
                   ? keyOf(message, true)
                   : message.getTransactionId() + '\n' + getMethodName(MethodTypes::INVITE) + sentByOf(message);
    } catch (const BaseException&) {
        // Without the fields of a transaction it belongs to none.
        return std::nullopt;
    }
}

osip_transaction_t* TransactionLayer::transactionFor(const std::string& key, bool response) const
{
    const auto& index = response ? clients_ : servers_;
    const auto found = index.find(key);
    return found == index.end() ? nullptr : found->second;
}

std::string TransactionLayer::keyOf(const SipMessage& message, bool server)
{
    const std::string key =
        message.getTransactionId() + '\n' + (message.isRequest() ? message.methodName() : message.cseqMethodName());
    return server ? key + sentByOf(message) : key;
}

std::string TransactionLayer::sentByOf(const SipMessage& message)
{
    return '\n' + message.topViaSentBy();
}

// ---- running oSIP ----------------------------------------------------------------------------

void TransactionLayer::run()
{
    if (executing_) {
        // From within oSIP's callbacks: the run in progress takes what was queued.
        return;
    }
    executeAll();
    incoming_.reset();
    incomingRaw_ = nullptr;
    keepAnswered();
    freeEnded();
    deliver();
}

void TransactionLayer::adopt(osip_transaction_t* transaction)
{
    osip_remove_transaction(osip_, transaction);
}

void TransactionLayer::post(osip_transaction_t* transaction, osip_event_t* event)
{
    event->transactionid = transaction->transactionid;
    events_.emplace_back(transaction, event);
}

void TransactionLayer::executeAll()
{
    executing_ = true;
    while (!events_.empty()) {
        const auto [transaction, event] = events_.front();
        events_.pop_front();
        osip_transaction_execute(transaction, event);
        scheduleTimers(transaction, LLONG_MIN);
        if (transaction->state == NIST_COMPLETED || transaction->state == NICT_COMPLETED) {
            completed_.push_back(transaction);
        }
    }
    executing_ = false;
}

void TransactionLayer::keepAnswered()
{
    std::vector<osip_transaction_t*> completed;
    completed.swap(completed_);
    for (osip_transaction_t* transaction : completed) {
        const auto found = records_.find(transaction);
        // Over a connection oSIP ends it at the next tick, and only UDP's one length of timer J
        // (K) keeps the answered in the order of their deadlines: a UDP request whose Via names a
        // reliable transport gets no timer from oSIP, so it is left to end at that tick too.
        if (found == records_.end() || found->second->transport != TransportType::UDP) {
            continue;
        }
        if (transaction->state == NIST_COMPLETED) {
            keepAnsweredServer(transaction, *found->second);
        } else if (transaction->state == NICT_COMPLETED) {
            keepAnsweredClient(transaction, *found->second);
        }
    }
}

void TransactionLayer::keepAnsweredServer(osip_transaction_t* transaction, Record& record)
{
    const osip_nist_t* nist = transaction->nist_context;
    if (!record.lastResponse || nist->timer_j_start.tv_sec == -1 || nist->timer_j_length <= 0) {
        return;
    }
    const long long end = micros(nist->timer_j_start) + clockOffset_;
    const bool met =
        answeredServers_.add({end, record.key, std::move(record.lastResponse->bytes), record.lastResponseDestination});
    noteAnsweredBound(met, answeredServers_, answeredServersFull_, "server");
    ended_.push_back(transaction);
}

// The final answer went up; retransmissions of it are swallowed until timer K.
void TransactionLayer::keepAnsweredClient(osip_transaction_t* transaction, const Record& record)
{
    const osip_nict_t* nict = transaction->nict_context;
    if (nict->timer_k_start.tv_sec == -1 || nict->timer_k_length <= 0) {
        return;
    }
    const long long end = micros(nict->timer_k_start) + clockOffset_;
    const bool met = answeredClients_.add({end, record.key, {}, record.remote});
    noteAnsweredBound(met, answeredClients_, answeredClientsFull_, "client");
    ended_.push_back(transaction);
}

// The key is the transaction id, the method and (a server's) the sent-by, each on a line.
std::string TransactionLayer::answeredBrief(std::string_view key)
{
    const std::size_t idEnd = key.find('\n');
    const std::size_t methodEnd = key.find('\n', idEnd + 1);
    return "SipReq: " + std::string(key.substr(idEnd + 1, methodEnd - idEnd - 1)) +
           " tid=" + std::string(key.substr(0, idEnd)) + " answered";
}

// A retransmission of a request already answered: the answer again, as oSIP's transaction would;
// a retransmission of an answer already passed up: nothing, as oSIP's would.
bool TransactionLayer::absorbByAnswered(const SipMessage& message, const std::string& key)
{
    if (message.isResponse()) {
        return answeredClients_.find(key) != nullptr;
    }
    const AnsweredTransactions::Answered* answered = answeredServers_.find(key);
    if (answered == nullptr) {
        return false;
    }
    if (!sender_.sendEncoded(TransportOutgoing{answered->answer, {}, UNKNOWN}, answered->destination)) {
        answeredServers_.forget(key);
    }
    return true;
}

void TransactionLayer::endDueAnswered()
{
    const long long now = osipNow() + clockOffset_;
    answeredServers_.endDue(now);
    answeredClients_.endDue(now);
    noteAnsweredBound(false, answeredServers_, answeredServersFull_, "server");
    noteAnsweredBound(false, answeredClients_, answeredClientsFull_, "client");
}

void TransactionLayer::noteAnsweredBound(bool met, const AnsweredTransactions& answered, bool& full, const char* kind)
{
    if (met && !full) {
        full = true;
        SIPSTACK_LOG(LogLevel::Warning, "STACK",
                     std::string("Answered ") + kind + " transactions kept for retransmissions reached their bound of " +
                         std::to_string(answered.bound()) + ": the oldest go before their timer");
    } else if (!met && full && answered.size() < answered.bound() / 2) {
        full = false;
    }
}

void TransactionLayer::postDueTimers()
{
    const long long now = osipNow();
    std::vector<osip_transaction_t*> due;
    for (auto next = deadlines_.begin(); next != deadlines_.end() && next->first < now + clockOffset_;) {
        due.push_back(next->second);
        recordOf(next->second)->deadline.reset();
        next = deadlines_.erase(next);
    }
    for (osip_transaction_t* transaction : due) {
        if (osip_event_t* event = dueTimerEvent(transaction)) {
            post(transaction, event);
        } else {
            // A timer that passed without an event does not run in this state; running an event
            // is the only way to another state, and files the transaction anew.
            scheduleTimers(transaction, now);
        }
    }
}

void TransactionLayer::scheduleTimers(osip_transaction_t* transaction, long long notBefore)
{
    Record* record = recordOf(transaction);
    if (!record) {
        return;
    }
    unscheduleTimers(*record, transaction);
    if (const std::optional<long long> next = earliestTimer(transaction, notBefore)) {
        record->deadline = *next + clockOffset_;
        deadlines_.emplace(*record->deadline, transaction);
    }
}

void TransactionLayer::unscheduleTimers(Record& record, osip_transaction_t* transaction)
{
    if (record.deadline) {
        deadlines_.erase({*record.deadline, transaction});
        record.deadline.reset();
    }
}

void TransactionLayer::freeEnded()
{
    std::vector<osip_transaction_t*> ended;
    ended.swap(ended_);
    for (osip_transaction_t* transaction : ended) {
        const auto found = records_.find(transaction);
        if (found == records_.end()) {
            continue;
        }
        auto& index = found->second->server ? servers_ : clients_;
        const auto indexed = index.find(found->second->key);
        if (indexed != index.end() && indexed->second == transaction) {
            index.erase(indexed);
        }
        unscheduleTimers(*found->second, transaction);
        records_.erase(found);
        osip_transaction_free2(transaction);
    }
}

void TransactionLayer::deliver()
{
    if (delivering_) {
        return;
    }
    delivering_ = true;
    while (!deliveries_.empty()) {
        std::vector<Delivery> batch;
        batch.swap(deliveries_);
        for (Delivery& delivery : batch) {
            user_.onMessage(std::move(delivery.message), delivery.absorbedAck);
        }
    }
    delivering_ = false;
}

// ---- oSIP's callbacks ------------------------------------------------------------------------

TransactionLayer& TransactionLayer::layerOf(osip_transaction_t* transaction)
{
    return *static_cast<TransactionLayer*>(osip_get_application_context(static_cast<osip_t*>(transaction->config)));
}

int TransactionLayer::sendCallback(osip_transaction_t* transaction, osip_message_t* message, char* host, int port, int)
{
    return layerOf(transaction).send(transaction, message, host, port);
}

void TransactionLayer::messageCallback(int type, osip_transaction_t* transaction, osip_message_t* message)
{
    layerOf(transaction).onMessage(type, transaction, message);
}

void TransactionLayer::killCallback(int, osip_transaction_t* transaction)
{
    layerOf(transaction).ended_.push_back(transaction);
}

void TransactionLayer::transportErrorCallback(int, osip_transaction_t* transaction, int)
{
    layerOf(transaction).failWith(transaction, 503);
}

int TransactionLayer::send(osip_transaction_t* transaction, osip_message_t* message, const char* host, int port)
{
    Record* sending = recordOf(transaction);
    if (!sending) {
        return -1;
    }
    const TransactionDestination destination = sending->server && sending->transport == TransportType::TCP
                                                   ? sending->remote
                                                   : TransactionDestination{host ? host : "", port, sending->transport};
    if (sending->request && message == transaction->orig_request) {
        return sender_.send(*sending->request, destination) ? 0 : -1;
    }
    if (sending->offeredResponse && message == sending->offeredResponseRaw) {
        sending->lastResponse = std::move(sending->offeredResponse);
        sending->lastResponseRaw = sending->offeredResponseRaw;
        sending->offeredResponse.reset();
    }
    if (sending->lastResponse && message == sending->lastResponseRaw && message == transaction->last_response) {
        sending->lastResponseDestination = destination;
        return sender_.sendEncoded(*sending->lastResponse, destination) ? 0 : -1;
    }
    // The ACK of a failure, which oSIP builds itself.
    return sender_.send(*TransactionMessages::fromRaw(message), destination) ? 0 : -1;
}

void TransactionLayer::onMessage(int type, osip_transaction_t* transaction, osip_message_t* message)
{
    const Upward upward = upwardOf(type);
    if (upward == Upward::Timeout) {
        failWith(transaction, 408);
        return;
    }
    if (upward == Upward::Nothing) {
        return;
    }
    std::unique_ptr<SipMessage> passed =
        message == incomingRaw_ && incoming_ ? std::move(incoming_) : TransactionMessages::fromRaw(message);
    if (passed->isResponse() && passed->statusCode() >= 200) {
        if (Record* record = recordOf(transaction)) {
            record->finalPassed = true;
        }
    }
    deliveries_.push_back({std::move(passed), upward == Upward::AbsorbedAck});
}

// ---- time ------------------------------------------------------------------------------------

long long TransactionLayer::clockOffsetNow() const
{
    return std::chrono::duration_cast<std::chrono::microseconds>(clock_().time_since_epoch()).count() - osipNow();
}

// oSIP keeps its deadlines on its own clock; moving them by how far the injected clock ran ahead
// of oSIP's (or behind) since the last look makes every timer run on the injected clock.
void TransactionLayer::followClock()
{
    if (!ownClock_) {
        return;
    }
    const long long offset = clockOffsetNow();
    const long long ahead = offset - clockOffset_;
    clockOffset_ = offset;
    if (ahead == 0) {
        return;
    }
    for (auto& [transaction, record] : records_) {
        shiftDeadlines(transaction, ahead);
    }
}

void TransactionLayer::shiftDeadlines(osip_transaction_t* transaction, long long by)
{
    // oSIP counts the retransmission intervals from the creation.
    shiftTime(transaction->created_time, by);
    for (timeval* deadline : timersOf(transaction)) {
        if (deadline) {
            shiftTime(*deadline, by);
        }
    }
}

} // namespace sipstack
