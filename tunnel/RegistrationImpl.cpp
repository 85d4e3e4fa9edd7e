/*
 * Turns each request of one user into a numbered control message and brings the answer back to the
 * handler that asked. Requests pass through request() and send(), which files the awaited ones in
 * pending_; receive() takes the entry out by its number and complete() picks the callback.
 * Time-outs and a lost tunnel reach complete() too, as messages made up here, while refused sends
 * and an ordinary close() are reported through the manager in a later pass. Methods that run
 * handlers hold release_, so that a close() from inside a handler does not delete the object under
 * them.
 */
#include "tunnel/RegistrationImpl.h"

#include "sdk/core/CallEndReason.h"
#include "sdk/core/MediaTransportType.h"
#include "sdk/core/SimpleMap.h"
#include "sdk/core/Subsystems.h"
#include "tunnel/ConnectUsersHandler.h"
#include "tunnel/ControlTunnelImpl.h"
#include "tunnel/DisconnectUsersHandler.h"
#include "tunnel/JoinLegHandler.h"
#include "tunnel/LanUtil.h"
#include "tunnel/MsgType.h"
#include "tunnel/RegResListenerHandler.h"
#include "tunnel/RegisterUserHandler.h"
#include "tunnel/ReleaseLegHandler.h"
#include "tunnel/ReserveLegHandler.h"
#include "tunnel/TunnelMgr.h"
#include "tunnel/TunnelMsg.h"
#include "tunnel/TunnelMsgUtil.h"
#include "tunnel/TunnelRequestFailedCb.h"
#include "tunnel/UnregResListenerHandler.h"
#include "tunnel/UnregisterUserHandler.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/TraceFunctor.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace {

// The Registration interface names this text to its callers, so the two have to change together.
const char* const SEND_FAILED = "Failed to send request";
const char* const CLOSED = "Registration closed before the answer came";

// Flags travel as these words; completeConnectUsers() compares an incoming flag with the same
// "true".
std::string boolText(bool value)
{
    return value ? "true" : "false";
}

// The leading decimal digits (after an optional minus); 0 when there are none. A value too large
// for an int is clamped rather than left undefined.
int number(const std::string& text)
{
    // "-12x" gives -12, while "x7" and the empty text give 0.
    const bool negative = !text.empty() && text[0] == '-';
    long long value = 0;
    // The cast keeps isdigit() defined for chars that are negative. Clamping after each digit, not
    // at the end, keeps the product within long long however long the text is: "99999999999"
    // reaches 2147483647 at its tenth digit and stays there.
    for (size_t i = negative ? 1 : 0; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        value = std::min<long long>(value * 10 + (text[i] - '0'), std::numeric_limits<int>::max());
    return static_cast<int>(negative ? -value : value);
}

// Filing, looking up and erasing a listener all build the key here, so they meet on the same
// entry: call "c1" and user "bob" give "c1-bob".
std::string listenerKey(const std::string& callId, const std::string& remoteUser)
{
    return callId + "-" + remoteUser;
}

// The success callback of the kinds whose answer carries no values; false for the others.
bool tellPlainSuccess(ResponseHandler* h)
{
    // The casts are not checked at run time. The kind query alone vouches for the type, so a
    // handler may answer true only to the query of the interface it really implements.
    if (h->isRegistrationRequest())
        static_cast<RegisterUserHandler*>(h)->registerUserOk();
    else if (h->isUnregistrationRequest())
        static_cast<UnregisterUserHandler*>(h)->unregisterUserOk();
    else if (h->isDisconnectUsersRequest())
        static_cast<DisconnectUsersHandler*>(h)->disconnectUsersOk();
    else if (h->isJoinLegRequest())
        static_cast<JoinLegHandler*>(h)->joinLegOk();
    else if (h->isReleaseLegRequest())
        static_cast<ReleaseLegHandler*>(h)->releaseLegOk();
    else if (h->isUnregResListenerRequest())
        static_cast<UnregResListenerHandler*>(h)->unregResListenerOk();
    else
        return false;
    return true;
}

} // namespace

// The object has to live on the heap, because release_ ends it with delete this. It files itself
// in the manager's table under the user id, which is why leaveTable() later checks whether the
// entry is still its own. The parameter user is moved from in the initializer list; only user_ is
// good in the body.
RegistrationImpl::RegistrationImpl(int number, ControlTunnelImpl* tunnel, std::string user)
    : CLASSNAME("RegistrationImpl:" + std::to_string(number)),
      number_(number),
      user_(std::move(user)),
      tunnel_(tunnel),
      release_([this] { delete this; })
{
    timeoutTimer_.setTimerName("ControlTunnelReg.MsgTimeout");
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "RegistrationImpl", user_, "Create tunnel-registration");
    LanUtil::addLocalUserId(user_);
    if (TunnelMgr* manager = Subsystems::getTunnelMgr())
        manager->getRegistrationTable()->put(user_, this);
}

RegistrationImpl::~RegistrationImpl()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "~RegistrationImpl", user_, "Delete tunnel-registration");
    timeoutTimer_.cancel();
    // close() or the loop in tunnelIsDown() has normally emptied the table by now. What is left,
    // as when there was no manager, goes without a callback.
    pending_.clear();
    // close() may have left the table long before. leaveTable() is then called a second time and
    // finds either no entry, which counts as not replaced, or a newer registration's entry.
    bool replaced = false;
    if (TunnelMgr* manager = Subsystems::getTunnelMgr())
        replaced = !leaveTable(*manager);
    // A newer registration of the same user (made while this one was still telling a handler)
    // keeps the user among the probe's users: the probe holds each user once.
    if (!replaced)
        LanUtil::removeLocalUserId(user_);
}

void RegistrationImpl::close()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "close", user_,
              "Close tunnel-registration, isProcessingTunnelDown = " + boolText(processingTunnelDown_));
    if (closed_)
        return;
    // Set before any other step, so a repeated close() returns at once and send() refuses whatever
    // a handler asks for from now on.
    closed_ = true;
    TunnelMgr* manager = Subsystems::getTunnelMgr();
    // During tunnel-down processing the loop in tunnelIsDown() still tells the remaining handlers,
    // and its hold puts off the deletion until it has finished; the destructor then takes the
    // object out of the table. Without a manager nobody could carry the later notices, so nothing
    // is queued.
    if (processingTunnelDown_ || manager == nullptr) {
        release_.release();
        return;
    }
    // Its handlers are told later, and may answer by calling it (a media session releasing its
    // leg): it stays, out of the table and refusing every request, until they all have been.
    leaveTable(*manager);
    // The notices are queued first and the release after them: the callback uses this object,
    // which must therefore outlive the notices.
    failPendingLater();
    manager->getRequestFailedCb().afterNotices([this] { release_.release(); });
}

// False when another registration of the user has taken its place.
bool RegistrationImpl::leaveTable(TunnelMgr& manager)
{
    // Three cases: the entry is this object and is removed (true); the user has no entry, as on a
    // second call (true); the entry is another object, which is left alone (false).
    SimpleMap* table = manager.getRegistrationTable();
    if (table->get(user_) == this) {
        table->remove(user_);
        return true;
    }
    return table->get(user_) == nullptr;
}

// Whoever still waits for an answer hears that none will come (a media session waiting for its
// leg's release would otherwise keep its sockets for good), always from a later pass: the
// handler may be what is closing the registration, even from its destructor. Tunnel-down
// processing tells its handlers itself.
void RegistrationImpl::failPendingLater()
{
    // Each entry leaves the table before its notice is queued, so an answer arriving in between
    // finds no entry and the handler is not told twice. An entry whose handler() is null is simply
    // dropped.
    while (!pending_.empty()) {
        std::unique_ptr<ResponseEntry> entry = pending_.removeFirst();
        if (ResponseHandler* handler = entry->handler())
            notifyFailedLater(handler, CLOSED);
    }
    timeoutTimer_.cancel();
}

// The pointer is cleared only if it is the tunnel being deleted; the going of any other tunnel
// changes nothing here. Later requests are refused in send() because the pointer is null.
void RegistrationImpl::tunnelGone(ControlTunnelImpl* tunnel)
{
    if (tunnel_ == tunnel)
        tunnel_ = nullptr;
}

// Common path of all requests. The labels reach only the trace; the message carries the bare
// values, the user first and then the fields in the order given, so that order is part of the
// protocol. For user "ann", releaseLeg() with call "c1" and leg 7 yields the values "ann", "c1",
// "7", with ";;" as separator. A message number is used up even when the send is refused.
bool RegistrationImpl::request(ResponseHandler* handler, MsgType* type, bool awaitAnswer,
                               const std::vector<Field>& fields)
{
    const int msgNo = TunnelMsgUtil::getNextMsgNo();
    std::string extra;
    std::vector<std::string> payload = {user_};
    for (const Field& field : fields) {
        extra += std::string("\n\t ") + field.label + " = " + field.value;
        payload.push_back(field.value);
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "send", user_,
              TunnelMsgUtil::toLog(type, true, msgNo, true, user_, "", extra));
    return send(handler, type, msgNo, awaitAnswer, StringUtil::toString(payload, ";;"));
}

bool RegistrationImpl::send(ResponseHandler* handler, MsgType* type, int msgNo, bool awaitAnswer,
                            const std::string& payload)
{
    // The order of the tests matters: a null tunnel must be caught before isConnected() is called
    // on it.
    const char* refusal = closed_                   ? ", REGISTRATION IS CLOSED"
                          : tunnel_ == nullptr      ? ", TUNNEL IS NULL"
                          : !tunnel_->isConnected() ? ", TUNNEL IS NOT CONNECTED"
                                                    : nullptr;
    if (refusal != nullptr)
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "send", user_, "WARNING: NOT SENDING " + payload + refusal);
    // The tunnel is reached only when there is no refusal. Being refused here and failing in the
    // tunnel look alike to the caller: false now, and the handler's failure later.
    if (refusal != nullptr || !tunnel_->send(type, msgNo, payload)) {
        notifyFailedLater(handler, SEND_FAILED);
        return false;
    }
    // Filed only after the message was sent, so a refused request cannot get a time-out on top of
    // its failure notice. The entry goes to the end of the table, as armTimeout() and onTimeout()
    // look only at the first one and count on the oldest deadline being there.
    if (awaitAnswer) {
        pending_.append(std::make_unique<ResponseEntry>(msgNo, handler, ResponseEntry::Clock::now() + timeout_));
        armTimeout();
    }
    return true;
}

// Never inside the call: the caller may not expect its handler to run before the call returns.
// The manager keeps the notice, so closing the registration in the meantime does not drop it.
void RegistrationImpl::notifyFailedLater(ResponseHandler* handler, const char* error)
{
    // Without a manager the notice is dropped, and the caller of a request has only the false
    // result to go by.
    if (TunnelMgr* manager = Subsystems::getTunnelMgr())
        manager->getRequestFailedCb().notifyLater(handler, error);
}

bool RegistrationImpl::registerUser(RegisterUserHandler* handler, std::string clientType)
{
    return request(handler, MsgType::REGISTER_USER, true, {{"ClientType", clientType}});
}

bool RegistrationImpl::unregisterUser(UnregisterUserHandler* handler)
{
    if (unregistered_) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "unregisterUser", user_, "User is already unregistered");
        return false;
    }
    // Set before the send is tried, so a refused send uses up the one attempt too: its handler
    // hears of the failure, but a second call does nothing.
    unregistered_ = true;
    return request(handler, MsgType::UNREGISTER_USER, true, {});
}

bool RegistrationImpl::connectUsers(ConnectUsersHandler* handler, std::string remoteUser, std::string callId)
{
    // With a null handler the message still goes out but no entry is filed, so an answer to it
    // ends at the "no receiver" warning in receive().
    return request(handler, MsgType::CONNECT_USERS, handler != nullptr,
                   {{"RemoteUser", remoteUser}, {"CallId", callId}});
}

bool RegistrationImpl::disconnectUsers(DisconnectUsersHandler* handler, std::string remoteUser, std::string callId,
                                       bool mediaOnSameLan, CallEndReason* reason)
{
    // The reason must not be null: its name goes to the trace and its code into the message.
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "disconnectUsers", user_, "CallEndReason = " + reason->name);
    return request(handler, MsgType::DISCONNECT_USERS, true,
                   {{"RemoteUser", remoteUser},
                    {"CallId", callId},
                    {"MediaOnSameLan", boolText(mediaOnSameLan)},
                    {"CallEndReason", std::to_string(reason->code)}});
}

// The media name goes before the flags and the call id last, unlike the arguments.
bool RegistrationImpl::reserveLeg(ReserveLegHandler* handler, std::string remoteUser, MediaTransportType* transport,
                                  bool reservePortPair, bool enableMultiMode, std::string callId, std::string mediaName)
{
    // The transport must not be null, for the same use of name and code as in disconnectUsers().
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "reserveLeg", user_, "MediaTransportType = " + transport->name);
    return request(handler, MsgType::RESERVE_LEG, true,
                   {{"RemoteUser", remoteUser},
                    {"MediaTransportType", std::to_string(transport->code)},
                    {"MediaName", mediaName},
                    {"ReservePortPair", boolText(reservePortPair)},
                    {"EnableMultiMode", boolText(enableMultiMode)},
                    {"CallId", callId}});
}

bool RegistrationImpl::joinLeg(JoinLegHandler* handler, std::string remoteUser, std::string callInitiator,
                               std::string mediaName, int legId, std::string callId)
{
    return request(handler, MsgType::JOIN_LEG, true,
                   {{"RemoteUser", remoteUser},
                    {"CallInitiator", callInitiator},
                    {"MediaName", mediaName},
                    {"LegId", std::to_string(legId)},
                    {"CallId", callId}});
}

bool RegistrationImpl::releaseLeg(ReleaseLegHandler* handler, std::string callId, int legId)
{
    // The call id comes before the leg id here, the other way round than in joinLeg(). Since the
    // values travel without labels, neither order may be changed to match the other.
    return request(handler, MsgType::RELEASE_LEG, true, {{"CallId", callId}, {"LegId", std::to_string(legId)}});
}

bool RegistrationImpl::regResListener(RegResListenerHandler* handler, std::string callId, std::string remoteUser)
{
    // The listener is not filed yet: completeRegResListener() does that once the server has
    // agreed, and a notice arriving earlier finds no listener.
    return request(handler, MsgType::REG_RES_LISTENER, true, {{"CallId", callId}, {"RemoteUser", remoteUser}});
}

bool RegistrationImpl::unregResListener(UnregResListenerHandler* handler, std::string callId, std::string remoteUser)
{
    // Erased before the request is sent, so notices stop reaching the listener at once, even if
    // the send is refused or the server reports a failure. Erasing an unknown key does nothing.
    reservationListeners_.erase(listenerKey(callId, remoteUser));
    return request(handler, MsgType::UNREG_RES_LISTENER, true, {{"CallId", callId}, {"RemoteUser", remoteUser}});
}

std::string RegistrationImpl::received(TunnelMsg* msg, const std::string& extra) const
{
    return TunnelMsgUtil::toLog(msg->getMsgType(), false, msg->getMsgNo(), msg->isOk(), user_, msg->getError(), extra);
}

// Takes the server's messages as well as the time-outs made up by requestTimeout(). A leg-reserved
// notice is sorted out by its type before the lookup by number, because it answers no request of
// this side.
void RegistrationImpl::receive(TunnelMsg* msg)
{
    // A handler called further down may close the registration; the hold keeps the object until
    // this method returns.
    DeferredRelease::Hold hold(release_);
    msg->parseInput();
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "receive", user_, msg->toString());
    if (msg->getMsgType() == MsgType::LEG_RESERVED) {
        legReserved(msg);
        return;
    }
    // The entry is taken over before the callback runs. A second answer with the same number, or
    // one that comes after the time-out, therefore finds nothing and ends in the warning.
    std::unique_ptr<ResponseEntry> entry = pending_.get(msg->getMsgNo());
    if (entry == nullptr) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "receive", user_,
                  "WARNING: Response received, but have no receiver for msg-no " + n2s(msg->getMsgNo()));
        return;
    }
    complete(msg, std::move(entry));
}

void RegistrationImpl::legReserved(TunnelMsg* msg)
{
    // The call id is argument 1 in this message but argument 2 in the answer read by
    // completeRegResListener(); the two layouts must not be mixed up.
    const std::string& callId = msg->getArg(1);
    const std::string& remoteUser = msg->getArg(2);
    const std::string& mediaName = msg->getArg(3);
    VDC_TRACE(
        TGroup::TUNNEL, TLevel::INFO, "receive", user_,
        received(msg, "\n\t CallId = " + callId + "\n\t RemoteUser = " + remoteUser + "\n\t MediaName = " + mediaName));
    auto found = reservationListeners_.find(listenerKey(callId, remoteUser));
    // A call without an entry and a handle that now holds null are treated alike: there is nobody
    // to tell.
    ResponseHandler* listener = found != reservationListeners_.end() ? *found->second : nullptr;
    if (listener == nullptr) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "receive", user_,
                  "WARNING: Have no listener for this leg-reserved notification");
        return;
    }
    // The cast holds because completeRegResListener() alone fills the map, and it does so from a
    // RegResListenerHandler.
    static_cast<RegResListenerHandler*>(listener)->legIsReserved(remoteUser, mediaName);
}

// By the handler's kind, never by the message type: any answer with the right number completes
// the request.
void RegistrationImpl::complete(TunnelMsg* msg, std::unique_ptr<ResponseEntry> entry)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "receive", user_, "Have an entry, stopping timer");
    ResponseHandler* handler = entry->handler();
    if (handler == nullptr) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "receive", user_,
                  "WARNING: Response received, but have no receiver for msg-no " + n2s(msg->getMsgNo()));
        return;
    }
    // One failure path serves all kinds: tellFailure() finds the matching callback, and its false
    // result means that it knew none.
    if (!msg->isOk()) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "receive", user_, received(msg, ""));
        if (!TunnelRequestFailedCb::tellFailure(handler, msg->getError()))
            VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "receive", user_,
                      "ERROR: RESPONSE RECEIVED, UNKNOWN REQUEST MESSAGE-TYPE " + msg->getMsgType()->toString());
        return;
    }
    // These three kinds have values to read out of the answer before their callback can run; the
    // others need only the callback and go to tellPlainSuccess().
    if (handler->isConnectUsersRequest())
        completeConnectUsers(msg, static_cast<ConnectUsersHandler*>(handler));
    else if (handler->isReserveLegRequest())
        completeReserveLeg(msg, static_cast<ReserveLegHandler*>(handler));
    else if (handler->isRegResListenerRequest())
        completeRegResListener(msg, static_cast<RegResListenerHandler*>(handler));
    else {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "receive", user_, received(msg, ""));
        if (!tellPlainSuccess(handler))
            VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "receive", user_,
                      "ERROR: RESPONSE RECEIVED, UNKNOWN REQUEST MESSAGE-TYPE " + msg->getMsgType()->toString());
    }
}

void RegistrationImpl::completeConnectUsers(TunnelMsg* msg, ConnectUsersHandler* handler)
{
    const std::string& address = msg->getArg(1);
    const int port = number(msg->getArg(2));
    // With four arguments the flag is read from argument 3, and only the exact text "true" forces
    // the relay. With three it counts as not supplied, and the relay is forced.
    const bool supplied = msg->getArgsSize() > 3;
    const bool forceRelay = supplied ? msg->getArg(3) == "true" : true;
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "receive", user_,
              received(msg, "\n\t RemotePrivateAddress = " + address + "\n\t RemotePrivatePort = " + n2s(port) +
                                "\n\t ForceRelay = " + boolText(forceRelay) +
                                (supplied ? "" : " (not supplied by server)")));
    handler->connectUsersOk(address, port, forceRelay);
}

void RegistrationImpl::completeReserveLeg(TunnelMsg* msg, ReserveLegHandler* handler)
{
    // The host address comes last in the message, as argument 6, but goes second into
    // reserveLegOk(). The numeric arguments pass through number(), so a text without digits
    // reaches the handler as 0 and not as a failure.
    const std::string& hostName = msg->getArg(1);
    const int tcpPort = number(msg->getArg(2));
    const int udpPort = number(msg->getArg(3));
    const int legId = number(msg->getArg(4));
    const int challenge = number(msg->getArg(5));
    const std::string& hostAddress = msg->getArg(6);
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "receive", user_,
              received(msg, "\n\t MeHostName = " + hostName + "\n\t MeHostAddress = " + hostAddress +
                                "\n\t TcpPort = " + n2s(tcpPort) + "\n\t UdpPort = " + n2s(udpPort) +
                                "\n\t LegId = " + n2s(legId) + "\n\t Challenge = " + n2s(challenge)));
    handler->reserveLegOk(hostName, hostAddress, tcpPort, udpPort, legId, challenge);
}

void RegistrationImpl::completeRegResListener(TunnelMsg* msg, RegResListenerHandler* handler)
{
    const std::string& callId = msg->getArg(2);
    const std::string& remoteUser = msg->getArg(3);
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "receive", user_,
              received(msg, "\n\t CallId = " + callId + "\n\t RemoteUser = " + remoteUser +
                                "\n\t MeAddress = " + msg->getArg(4)));
    // The handle is fetched before the callback, so that nothing after regResListenerOk() has to
    // touch the handler itself. Filing it replaces an earlier listener for the same call and user.
    const ResponseHandler::Handle handle = handler->handle();
    handler->regResListenerOk();
    // Filed after the callback, which may have closed the registration: the hold keeps it.
    reservationListeners_[listenerKey(callId, remoteUser)] = handle;
}

void RegistrationImpl::armTimeout()
{
    // A running timer is left alone, as it was set for an entry no younger than the present first
    // one. With requests sent at 0 s and 2 s and a wait of 5 s, it fires at 5 s and is then set
    // for the remaining 2 s.
    if (pending_.empty() || timeoutTimer_.isActive())
        return;
    const auto wait =
        std::chrono::duration_cast<std::chrono::microseconds>(pending_.first().deadline - ResponseEntry::Clock::now());
    // A deadline already past gives a wait of 0, not a negative one. The wait is then split into
    // seconds and microseconds: 1500000 becomes 1 and 500000.
    const long us = std::max<long>(wait.count(), 0);
    timeoutTimer_.start(TimeValue(us / 1000000, us % 1000000), Timer::ONCE, nullptr);
}

void RegistrationImpl::onTimeout(const void*)
{
    DeferredRelease::Hold hold(release_);
    // Read once for the whole loop: an entry that falls due while handlers run waits for the next
    // firing, which armTimeout() then sets without delay.
    const auto now = ResponseEntry::Clock::now();
    // Every round loses its entry inside receive(), which lets the loop end. The closed_ test is
    // repeated because a handler told in one round may close the registration. If the oldest
    // request was answered meanwhile, nothing is due and the timer is just set anew.
    while (!closed_ && !pending_.empty() && pending_.first().deadline <= now)
        requestTimeout(pending_.first().msgNo);
    armTimeout();
}

void RegistrationImpl::requestTimeout(int msgNo)
{
    // Passed through receive() like a real answer, so that taking out the entry and telling the
    // handler happen in one place.
    TunnelMsg timedOut(MsgType::REQUEST_TIMEOUT, msgNo);
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "requestTimeout", user_, timedOut.toString());
    receive(&timedOut);
}

void RegistrationImpl::tunnelIsDown()
{
    DeferredRelease::Hold hold(release_);
    // Tells close() to leave the waiting entries to the loop below instead of queueing notices for
    // them.
    processingTunnelDown_ = true;
    VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "tunnelIsDown", user_,
              "Tunnel went down, notify " + n2s(pending_.size()) + " response-listeners");
    // A handler that closes the registration does not stop the others from hearing.
    while (!pending_.empty()) {
        // The entry is already in hand, so complete() is called directly, without the lookup by
        // number in receive().
        std::unique_ptr<ResponseEntry> entry = pending_.removeFirst();
        TunnelMsg failed(MsgType::REQUEST_FAILED, entry->msgNo);
        complete(&failed, std::move(entry));
    }
    timeoutTimer_.cancel();
    processingTunnelDown_ = false;
}

void RegistrationImpl::cancel(int msgNo)
{
    // An unknown number does nothing. The timer keeps running even if it was set for this entry:
    // onTimeout() then finds nothing due and sets it for the next one.
    std::unique_ptr<ResponseEntry> entry = pending_.get(msgNo);
    if (entry != nullptr)
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "cancel", user_, "Cancel the request " + entry->toString());
}
