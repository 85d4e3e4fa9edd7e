/*
 * Runs the life of one signalling connection as a state machine driven by the handler's up and
 * down reports, and sends framed messages over it. open() makes a receiver and a handler; a
 * connection reported up is stored and asked for the client configuration, and other sends are
 * refused until the state is CONNECTED. A loss goes through connIsDown(), which moves the state
 * first and then tells the event manager, the registrations and the listeners, in that order.
 * reconnect() swaps in a new handler and parks the old one, with its keep-alive, until the next
 * pass. In CLOSING, up and down reports and listener notices are ignored.
 */
#include "tunnel/ControlTunnelImpl.h"

#include "sdk/core/ConnectError.h"
#include "sdk/core/EventManager.h"
#include "sdk/core/SimpleMap.h"
#include "sdk/core/Subsystems.h"
#include "tunnel/ControlTunnelInfoImpl.h"
#include "tunnel/ControlTunnelListener.h"
#include "tunnel/KeepAliveHandler.h"
#include "tunnel/MsgType.h"
#include "tunnel/RegistrationImpl.h"
#include "tunnel/TunnelMgr.h"
#include "tunnel/TunnelMsg.h"
#include "tunnel/TunnelMsgReceiver.h"
#include "tunnel/TunnelMsgUtil.h"
#include "tunnel/base/TunnelConfig.h"
#include "tunnel/base/TunnelConnection.h"
#include "tunnel/base/TunnelHandler.h"
#include "tunnel/base/TunnelSender.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/TraceFunctor.h"

const char* const ControlTunnelImpl::CLASSNAME = "ControlTunnelImpl";

namespace {

using S = TunnelState;

// Each pair is one permitted move, from first to second. CONNECTED can be entered from CONNECTING
// or RECONNECT_PENDING but not from FAILED, so a failed tunnel has to go through a new attempt
// first. CLOSING can be left only for CONNECTING, the move that open() and reconnect() make.
const std::initializer_list<std::pair<S::Value, S::Value>> ALLOWED_MOVES = {
    {S::IDLE, S::CONNECTING},
    {S::IDLE, S::CLOSING},
    {S::CONNECTING, S::CONNECTED},
    {S::CONNECTING, S::FAILED},
    {S::CONNECTING, S::RECONNECT_PENDING},
    {S::CONNECTING, S::CLOSING},
    {S::CONNECTED, S::CONNECTING},
    {S::CONNECTED, S::FAILED},
    {S::CONNECTED, S::CLOSING},
    {S::RECONNECT_PENDING, S::CONNECTING},
    {S::RECONNECT_PENDING, S::CONNECTED},
    {S::RECONNECT_PENDING, S::CLOSING},
    {S::FAILED, S::CONNECTING},
    {S::FAILED, S::CLOSING},
    {S::CLOSING, S::CONNECTING},
};

} // namespace

// state_ keeps the address of id_, which the class declares ahead of it, so the string is already
// built here. The two next-pass callbacks capture this and therefore belong to the tunnel as
// members. A refused configuration is treated like a lost TCP connection.
ControlTunnelImpl::ControlTunnelImpl()
    : state_(S::IDLE, stateName, ALLOWED_MOVES, TGroup::TUNNEL, CLASSNAME, &id_),
      dropRetired_(
          nullptr, [this] { dropRetired(); }, "ControlTunnelImpl.Retired"),
      refusedConfig_(
          nullptr, [this] { endConnection(ConnectError::TCP_LOST); }, "ControlTunnelImpl.RefusedConfig")
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "ControlTunnelImpl", id_, "Creating");
}

ControlTunnelImpl::~ControlTunnelImpl()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "~ControlTunnelImpl", id_, "Deleting");
    // Registrations are told first, while the tunnel's members are still whole.
    forgetRegistrations();
    handler_.reset();
    retiredHandlers_.clear();
    receiver_.reset();
    // Just the raw pointer is cleared; the connection is not deleted from here.
    connection_ = nullptr;
    keepAlive_.reset();
    retiredKeepAlives_.clear();
    info_.reset();
}

void ControlTunnelImpl::open()
{
    // The move comes before the handler exists, because a handler that fails inside its
    // constructor calls connIsDown(), and FAILED cannot be reached from IDLE.
    state_.moveTo(S::CONNECTING);
    receiver_ = std::make_unique<TunnelMsgReceiver>(this);
    startHandler();
}

// The handler may report from inside its constructor (no usable server address).
void ControlTunnelImpl::startHandler()
{
    handler_ = std::make_unique<TunnelHandler>("control", this, std::string(), 0, 0, 0, 0);
    // A close() made from a report inside the constructor found handler_ still null and could not
    // close the handler, so that is made up for here.
    if (state_.is(S::CLOSING))
        handler_->close();
}

// The handler may be reporting right now: closed at once, deleted on the next pass.
void ControlTunnelImpl::retireHandler()
{
    if (handler_ == nullptr)
        return;
    handler_->close();
    // The move leaves handler_ null, so a close() or getTunnelInfo() that runs before the
    // replacement is stored sees no handler instead of the retired one.
    retiredHandlers_.push_back(std::move(handler_));
    dropRetired_.schedule();
}

// Runs from the next pass, when the calls that retired these objects have returned. Handlers and
// keep-alives retired in the same pass are deleted together.
void ControlTunnelImpl::dropRetired()
{
    retiredHandlers_.clear();
    retiredKeepAlives_.clear();
}

std::string ControlTunnelImpl::printableHead(const std::string& text)
{
    return StringUtil::truncString(text, SIP_HEAD_LENGTH, true);
}

bool ControlTunnelImpl::isConnected()
{
    return state_.is(S::CONNECTED);
}

void ControlTunnelImpl::setSipListener(SipListener* listener)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "setSipListener", id_, "Registrating sip-msg receiver");
    sipListener_ = listener;
}

void ControlTunnelImpl::setSipListenerBinary(SipListenerBinary* listener)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "setSipListenerBinary", id_, "Registrating sip-msg receiver");
    sipListenerBinary_ = listener;
}

// The listener list belongs to the tunnel manager, so without a manager there is nothing to leave.
// The manager may close the tunnel when the last listener goes, which is why callers that notify
// listeners check for CLOSING afterwards.
void ControlTunnelImpl::removeListener(ControlTunnelListener* listener)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "removeListener", id_, "Remove control-tunnel listener");
    if (TunnelMgr* manager = Subsystems::getTunnelMgr())
        manager->removeTunnelListener(listener);
}

// Static, so it has no id_ to trace with and names the tunnel by a literal.
void ControlTunnelImpl::disable()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "disable", "control", "Disable control-tunnel");
    if (TunnelMgr* manager = Subsystems::getTunnelMgr())
        manager->disableControlTunnel();
}

// The common guard for reports that may still arrive after close(). The method name is used for
// the trace line alone.
bool ControlTunnelImpl::ignoredWhileClosing(const char* method) const
{
    if (!state_.is(S::CLOSING))
        return false;
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, method, id_, "Tunnel is CLOSING, just return");
    return true;
}

void ControlTunnelImpl::connIsUp(TunnelConnection* connection)
{
    if (ignoredWhileClosing("connIsUp"))
        return;
    // This connection belongs to an attempt already given up after a keep-alive loss. It is not
    // adopted: reconnect() retires its handler and starts afresh.
    if (state_.is(S::RECONNECT_PENDING)) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsUp", id_,
                  std::string("Connection is up, but state is ") + state_.name() + ", so need to reconnect");
        reconnect();
        return;
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsUp", id_,
              "Connection is up, no pending request, notify application");
    // Stored before the request is sent, because maySend() refuses everything while connection_ is
    // null. The state is left alone here: a connection that is up does not yet make the tunnel
    // CONNECTED.
    connection_ = connection;
    // The request goes out before the connection delivers, so its answer cannot overtake it.
    sendGetClientConfig();
    // Limits the wait for the configuration answer, so a server that accepts the connection but
    // stays silent cannot hold the tunnel in CONNECTING.
    armWatch();
    connection->setListener(this);
    connection->start();
}

// The error must not be null, since its reconnect flag is read directly.
void ControlTunnelImpl::connIsDown(ConnectError* error)
{
    if (ignoredWhileClosing("connIsDown"))
        return;
    // The handler has now made the report the pending reconnect was waiting for, so the reconnect
    // runs at once. Listeners heard of the loss when it was first noticed and are not told again.
    if (state_.is(S::RECONNECT_PENDING)) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsDown", id_,
                  std::string("Connection is down, but state is ") + state_.name() + ", so need to reconnect");
        reconnect();
        return;
    }
    watch_.cancel();
    refusedConfig_.cancel();
    // The flag picks both the state and the event: a retryable error in CONNECTED gives CONNECTING
    // for both, any other gives FAILED for both. The state moves before anyone is told, so a
    // listener that calls isConnected() or tries to send from inside its report already meets a
    // tunnel that is down.
    state_.moveTo(error->reconnect ? S::CONNECTING : S::FAILED);
    // Stopped but not deleted, because keepAliveMissing() comes through here while the
    // keep-alive's own tick may be running.
    stopKeepAlive();
    raiseStatusEvent(error->reconnect ? Event::CONNECTING : Event::FAILED, error);
    notifyRegistrations();
    notifyListeners(false, error);
}

// Reports the loss like any other and then replaces the connection. With a retryable error,
// CONNECTED goes to CONNECTING in connIsDown() and on to RECONNECT_PENDING here, and the next
// handler report or the watch starts the reconnect. With a final error the state is FAILED and the
// reconnect runs at once.
void ControlTunnelImpl::keepAliveMissing()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "keepAliveMissing", id_, "Notifying listener and reconnecting");
    connIsDown(ConnectError::KEEP_ALIVE_MISSING);
    // A listener that left inside the report may have closed the tunnel for good.
    if (state_.is(S::CLOSING))
        return;
    if (state_.is(S::CONNECTING) || state_.is(S::RECONNECT_PENDING)) {
        state_.moveTo(S::RECONNECT_PENDING);
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "keepAliveMissing", id_,
                  "Reconnect pending, wait for conn-up/conn-down");
        armWatch();
        return;
    }
    reconnect();
}

// Gives up the current attempt and starts a new one with freshly read configuration. It may run
// inside a report of the old handler or keep-alive, so both are retired rather than deleted.
void ControlTunnelImpl::reconnect()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "reconnect", id_, "Reconnecting tunnel");
    // Must precede startHandler() for the same reason as in open(): the new handler may report
    // while it is being built.
    state_.moveTo(S::CONNECTING);
    TunnelConfig::ifc()->readConfig();
    retireKeepAlive();
    // Forgotten before its handler is closed, so a send attempted in between is refused instead of
    // reaching the old connection.
    connection_ = nullptr;
    // The watch and a pending refusal belong to the old attempt; left running, they would end the
    // new connection.
    watch_.cancel();
    refusedConfig_.cancel();
    retireHandler();
    startHandler();
}

// Closes without deleting: the handler stays owned until the destructor or a later reconnect()
// takes it.
void ControlTunnelImpl::close()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "close", id_, "WARNING: CLOSING CONTROL-TUNNEL FOR EVERYBODY");
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "close", id_, "Stop connection at " + n2s(connection_));
    if (connection_ != nullptr)
        connection_->stop();
    // Set before the handler is closed, so that reports caused by the closing are swallowed by
    // ignoredWhileClosing() and do not reach listeners or start a reconnect.
    state_.moveTo(S::CLOSING);
    stopKeepAlive();
    watch_.cancel();
    refusedConfig_.cancel();
    // Null when close() is called from a report inside the handler's constructor; startHandler()
    // then closes the handler itself.
    if (handler_ != nullptr)
        handler_->close();
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "close", id_, "Control-tunnel closed");
}

void ControlTunnelImpl::stopKeepAlive()
{
    if (keepAlive_ != nullptr)
        keepAlive_->stop();
}

// Reached from inside the keep-alive's own tick as well: stopped now, deleted on the next pass.
void ControlTunnelImpl::retireKeepAlive()
{
    if (keepAlive_ == nullptr)
        return;
    keepAlive_->stop();
    retiredKeepAlives_.push_back(std::move(keepAlive_));
    dropRetired_.schedule();
}

void ControlTunnelImpl::connIsCongested()
{
    // Nothing to do: the message layer keeps what is offered meanwhile and writes it in order.
    VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "connIsCongested", id_, "Tcp is congested - DOING NOTHING");
}

void ControlTunnelImpl::connIsReady()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "connIsReady", id_, "Tcp is ready (after been congested)");
}

void ControlTunnelImpl::receiveFromConn(char* frame, int length)
{
    // A frame that does not decode is dropped without a report. The message is deleted when this
    // method returns, so handleMsg() and what it calls must not keep the pointer.
    std::unique_ptr<TunnelMsg> msg = TunnelMsg::decode(frame, length);
    if (msg != nullptr)
        handleMsg(msg.get());
}

// A configuration request is excused from the CONNECTED check but not from the need for a sender.
// In CONNECTING with a connection up, GET_CLIENT_CONFIG passes while a SIP message is refused;
// with no connection both are refused.
bool ControlTunnelImpl::maySend(bool configRequest, const std::string& payload)
{
    const bool haveSender = connection_ != nullptr && connection_->getSender() != nullptr;
    if (haveSender && (state_.is(S::CONNECTED) || configRequest))
        return true;
    VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "send", id_,
              "WARNING: NOT SENDING " + payload + ", TUNNEL IS NOT CONNECTED");
    return false;
}

bool ControlTunnelImpl::send(MsgType* type, int msgNo, std::string payload)
{
    // The type is compared by address, so callers must pass the shared MsgType object and not one
    // of their own.
    return sendFrame(type, msgNo, payload, type == MsgType::GET_CLIENT_CONFIG);
}

bool ControlTunnelImpl::send(MsgType* type, int msgNo, const char* payload, int length)
{
    // A negative length counts as empty. This overload never claims the configuration exemption,
    // whatever type it is given.
    return sendFrame(type, msgNo, std::string(payload, static_cast<size_t>(length < 0 ? 0 : length)), false);
}

// The one way out for both send() overloads: check, frame, hand to the sender. False can mean a
// refused state, a payload that could not be framed, or a sender that did not take the frame;
// nothing is retried here.
bool ControlTunnelImpl::sendFrame(MsgType* type, int msgNo, const std::string& payload, bool configRequest)
{
    if (!maySend(configRequest, payload))
        return false;
    std::unique_ptr<CharPtr> frame =
        TunnelMsgUtil::formatMsg(type, msgNo, payload.data(), static_cast<int>(payload.size()));
    if (frame == nullptr)
        return false;
    const bool sent =
        connection_->getSender()->sendToConn(frame->getPayload(), frame->getLength(), frame->isLengthBytesSet());
    if (!sent)
        VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "send", id_, "Failed to send message");
    return sent;
}

bool ControlTunnelImpl::sendSipMsg(char* bytes, int length)
{
    // The number is drawn before the state is checked, so a refused message still uses one up, and
    // gaps in the logged numbers are normal.
    const int msgNo = TunnelMsgUtil::getNextMsgNo();
    const std::string message(bytes, static_cast<size_t>(length < 0 ? 0 : length));
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "sendSipMsg", id_,
              "Sending control-signal, msgLen = " + n2s(length) +
                  TunnelMsgUtil::toLog(MsgType::SIP_MSG, true, msgNo, true, "<usr>", "",
                                       "\n\t SipMsg(msg) = " + printableHead(message)));
    return send(MsgType::SIP_MSG, msgNo, bytes, length);
}

bool ControlTunnelImpl::sendSipMsg(std::string callId, std::string text)
{
    const int msgNo = TunnelMsgUtil::getNextMsgNo();
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "sendSipMsg", id_,
              "Sending sip, callId = " + callId + ", length = " + n2s(text.size()) +
                  TunnelMsgUtil::toLog(MsgType::SIP_REQUEST, true, msgNo, true, "<usr>", "",
                                       "\n\t CallId = " + callId + "\n\t SipMsg(head) = " + printableHead(text)));
    // The call id travels with the text inside one payload of type SIP_REQUEST, whereas the byte
    // overload sends its bytes unchanged as SIP_MSG.
    const bool sent = send(MsgType::SIP_REQUEST, msgNo, TunnelMsgUtil::sipRequestPayload(callId, text));
    if (!sent)
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "sendSipMsg", id_, "ERROR: FAILED TO SEND SIP-MESSAGE");
    return sent;
}

ControlTunnel::Backlog ControlTunnelImpl::getBacklog()
{
    // Without a connection or a sender the caller gets a default Backlog, not an error.
    const TunnelSender* sender = connection_ != nullptr ? connection_->getSender() : nullptr;
    return sender != nullptr ? Backlog{sender->keptBytes(), sender->keptLimit()} : Backlog{};
}

// The error matters only when up is false; tunnelIsUp() does not receive it.
void ControlTunnelImpl::notifyListeners(bool up, ConnectError* error)
{
    if (ignoredWhileClosing("notifyListeners"))
        return;
    TunnelMgr* manager = Subsystems::getTunnelMgr();
    // A copy: listeners may leave while they are told.
    const std::vector<ControlTunnelListener*> listeners =
        manager != nullptr ? manager->getTunnelListeners() : std::vector<ControlTunnelListener*>();
    const std::string count = n2s(listeners.size());
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "notifyListeners", id_,
              "Notify " + count + " listeners, tunnelIsUp = " + (up ? "true" : "false"));
    // A missing manager ends up here too, as it yields an empty list.
    if (listeners.empty()) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "notifyListeners", id_,
                  "ERROR: TUNNEL STATUS CHANGED BUT HAVE NO LISTENER TO INFORM");
        return;
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "notifyListeners", id_, "Notifying " + count + " control-tunnel listeners");
    for (ControlTunnelListener* listener : listeners) {
        // The last listener to leave closes the tunnel: the rest of the copy has left too.
        if (state_.is(S::CLOSING))
            return;
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "notifyListeners", id_, "Notifying listener at " + n2s(listener));
        if (up)
            listener->tunnelIsUp(this);
        else
            listener->tunnelIsDown(this, error);
    }
}

void ControlTunnelImpl::raiseStatusEvent(Event::EventState state, ConnectError* error)
{
    EventManager* events = Subsystems::getEventMgr();
    if (events == nullptr)
        return;
    // The error code is cast straight to a sub-state, so the two sets of numbers have to agree. A
    // null error gives NO_FAILURE with an empty text. The event lives on the stack and is gone
    // when this method returns.
    Event event(state, error != nullptr ? static_cast<Event::EventSubState>(error->code) : Event::NO_FAILURE,
                error != nullptr ? error->description : std::string());
    events->notify(&event);
}

ControlTunnelInfo* ControlTunnelImpl::getTunnelInfo()
{
    TunnelParam* param = handler_ != nullptr ? handler_->getParam() : nullptr;
    // Without a handler record the old snapshot is replaced by a new one with default values, so
    // the caller sees port 0 and status 20. A pointer from an earlier call is invalid from then
    // on.
    if (param == nullptr) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "getTunnelInfo", id_, "Failed to get tunnel-info, have no tunnel");
        info_ = std::make_unique<ControlTunnelInfoImpl>();
        return info_.get();
    }
    if (info_ == nullptr)
        info_ = std::make_unique<ControlTunnelInfoImpl>();
    TunnelMgr* manager = Subsystems::getTunnelMgr();
    const bool hasUsers = manager != nullptr && manager->getRegistrationTable()->size() >= 1;
    info_->setParam(param, connection_ != nullptr ? connection_->getLocalPort() : 0, hasUsers);
    // Must follow setParam(), which writes the handler's status into the same field; the other way
    // round the handler's view would win.
    info_->setConnectStatusCode(connectStatus());
    return info_.get();
}

// The record follows the handler's walk, which does not learn when the tunnel itself decides
// that it is down (a keep-alive loss, "DisableClient") or not up yet (no client configuration):
// what the application is shown follows the tunnel's own state, as its status events do.
Event::EventState ControlTunnelImpl::connectStatus() const
{
    if (state_.is(S::CONNECTED))
        return Event::CONNECTED;
    if (state_.is(S::FAILED) || state_.is(S::CLOSING))
        return Event::FAILED;
    // IDLE and RECONNECT_PENDING show as connecting too.
    return Event::CONNECTING;
}

// Returns null when there is no manager.
Registration* ControlTunnelImpl::createRegistration(std::string localUser)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "createRegistration", id_, "Create registration, localUser = " + localUser);
    TunnelMgr* manager = Subsystems::getTunnelMgr();
    if (manager == nullptr)
        return nullptr;
    // The old registration leaves the table before it is closed, so the user's place is free by
    // the time close() runs. The cast relies on the table holding nothing but RegistrationImpl
    // objects.
    if (auto* old = static_cast<RegistrationImpl*>(manager->getRegistrationTable()->remove(localUser))) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "createRegistration", id_,
                  "WARNING: DO NOT CREATE A NEW REGISTRATION BEFORE CLOSING THE OLD WITH THE SAME USER-ID, "
                  "ASSUMIN REREGISTRATION");
        old->close();
    }
    return new RegistrationImpl(manager->nextRegistrationNumber(), this, localUser);
}

// Told by number as well as address: one that left while another was told is skipped, even
// when a newer one took its place in memory.
void ControlTunnelImpl::notifyRegistrations()
{
    TunnelMgr* manager = Subsystems::getTunnelMgr();
    if (manager == nullptr || manager->getRegistrationTable()->size() == 0)
        return;
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsDown", id_, "Notify registrations");
    SimpleMap* table = manager->getRegistrationTable();
    // First pass: addresses and numbers are noted while every entry is still in the table and can
    // be read.
    std::vector<std::pair<RegistrationImpl*, int>> told;
    for (int i = 0; i < table->size(); ++i) {
        auto* registration = static_cast<RegistrationImpl*>(table->get(i));
        told.emplace_back(registration, registration->getNumber());
    }
    for (const auto& [registration, number] : told) {
        bool filed = false;
        // The address is compared first, so the number is read only from an object the table still
        // holds. If the first registration's report removes the second, no entry matches the
        // second and its old pointer is never followed.
        for (int i = 0; i < table->size() && !filed; ++i)
            filed = table->get(i) == registration && registration->getNumber() == number;
        if (filed)
            registration->tunnelIsDown();
    }
}

// Walks the live table by index without a copy, so it depends on tunnelGone() leaving the entries
// in place. Passing this tells each registration which tunnel is going.
void ControlTunnelImpl::forgetRegistrations()
{
    TunnelMgr* manager = Subsystems::getTunnelMgr();
    if (manager == nullptr)
        return;
    SimpleMap* table = manager->getRegistrationTable();
    for (int i = 0; i < table->size(); ++i)
        static_cast<RegistrationImpl*>(table->get(i))->tunnelGone(this);
}
