/*
 * Carries one byte stream to a remote host over one of two transports: a media tunnel arranged by
 * a request over the control tunnel, or a direct TcpClient when there is no control tunnel. On the
 * tunnel path connect() sends the request, files the object in the manager's table and starts a
 * timer; connUp() brings the answer and opens the media tunnel. The media tunnel then reports
 * through the connIs methods and the TcpClient through the on methods, and both lead to the same
 * listener. request_ records how far the exchange got and decides whether an answer is used or
 * given back.
 */
#include "tunnel/ExternalConnectionImpl.h"

#include "sdk/core/ConnectError.h"
#include "sdk/core/SimpleMap.h"
#include "sdk/core/Subsystems.h"
#include "tunnel/ControlTunnelImpl.h"
#include "tunnel/ExternalConnectionListener.h"
#include "tunnel/MediaTunnel.h"
#include "tunnel/MsgType.h"
#include "tunnel/TunnelMgr.h"
#include "tunnel/TunnelMsgUtil.h"
#include "tunnel/base/TcpClient.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/TraceFunctor.h"

#include <vector>

const char* const ExternalConnectionImpl::CLASSNAME = "ExternalConnectionImpl";
int ExternalConnectionImpl::globalExternalConnectionImplCounter = 0;

namespace {

const char* const NO_RESPONSE = "No response from signalling-server";
// CREATE and CLOSE are the method words in the second field of a request, after the connection id.
const char* const CREATE = "create";
const char* const CLOSE = "close";
const int MEDIA_BIT_RATE = 264;
const int DIRECT_CONNECT_SECONDS = 2;
// The largest 16-bit value; connUp() applies it to the challenge as well as to the leg.
const int MAX_LEG_NUMBER = 0xffff;
const int MAX_PORT = 0xffff;

// A null error is reported as UNKNOWN, so the listener always gets a text.
std::string errorText(ConnectError* error)
{
    return (error != nullptr ? error : ConnectError::UNKNOWN)->toString();
}

std::string sentLog(int msgNo, const std::string& extra)
{
    return TunnelMsgUtil::toLog(MsgType::EXTERNAL_CONN_REQUEST, true, msgNo, true, "", "", extra);
}

} // namespace

// A null control tunnel selects the direct path in connect(). In the request's moves TIMED_OUT
// cannot become ANSWERED, so a late answer can only be withdrawn, and WITHDRAWN is final.
ExternalConnectionImpl::ExternalConnectionImpl(std::string host, int port, ExternalConnectionListener* listener,
                                               std::string connectionId, ControlTunnelImpl* controlTunnel)
    : host_(std::move(host)),
      port_(port),
      listener_(listener),
      connectionId_(std::move(connectionId)),
      controlTunnel_(controlTunnel),
      request_(NONE, requestName,
               {{NONE, WAITING},
                {WAITING, TIMED_OUT},
                {WAITING, ANSWERED},
                {WAITING, WITHDRAWN},
                {TIMED_OUT, WITHDRAWN},
                {ANSWERED, WITHDRAWN}},
               TGroup::TUNNEL, CLASSNAME, &connectionId_)
{
    requestTimer_.setTimerName("ExternalConnection.RequestTimer");
}

// Sends no close request to the server, unlike close(), so an owner that wants the leg given back
// calls close() first.
ExternalConnectionImpl::~ExternalConnectionImpl()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "~ExternalConnectionImpl", connectionId_, "Delete");
    if (tcpClient_ != nullptr) {
        tcpClient_->close();
        tcpClient_.reset();
    }
    if (mediaTunnel_ != nullptr) {
        TunnelMgr* manager = Subsystems::getTunnelMgr();
        // The second test below relies on a release having cleared mediaTunnel_; a pointer that is
        // still set is closed and deleted here.
        if (manager != nullptr)
            manager->releaseMediaTunnel(mediaTunnel_);
        if (mediaTunnel_ != nullptr) { // no manager left to give it back to
            mediaTunnel_->close();
            delete mediaTunnel_;
        }
    }
    stopRequestTimer();
    // Takes the object out of the manager's table, which would otherwise keep a pointer to deleted
    // memory.
    unfile();
}

const char* ExternalConnectionImpl::requestName(Request request)
{
    switch (request) {
    case NONE:
        return "NONE";
    case WAITING:
        return "WAITING";
    case TIMED_OUT:
        return "TIMED_OUT";
    case ANSWERED:
        return "ANSWERED";
    case WITHDRAWN:
        return "WITHDRAWN";
    }
    return "UNKNOWN";
}

// True means the attempt has started, not that the connection is up; the outcome comes later
// through the listener. False means the request could not be sent: nothing is filed, no timer runs
// and the listener is not called, so the return value is the only sign.
bool ExternalConnectionImpl::connect()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "connect", connectionId_,
              "Create external-connection to address " + endpoint());
    if (controlTunnel_ == nullptr) {
        connectDirect();
        return true;
    }
    ControlTunnelImpl* tunnel = liveControlTunnel();
    const int msgNo = TunnelMsgUtil::getNextMsgNo();
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connect", connectionId_,
              "Sending create request " +
                  sentLog(msgNo, "\n\t ConnId = " + connectionId_ + "\n\t MethodId = " + CREATE +
                                     "\n\t Host = " + host_ + "\n\t Port = " + n2s(port_)));
    // The order is fixed: id, method, host, port, separated by double semicolons.
    const std::vector<std::string> fields = {connectionId_, CREATE, host_, n2s(port_)};
    if (tunnel == nullptr || !tunnel->send(MsgType::EXTERNAL_CONN_REQUEST, msgNo, StringUtil::toString(fields, ";;"))) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "connect", connectionId_,
                  "ERROR: Failed to send message to signalling-server");
        return false;
    }
    // Filed only after a successful send, so a refused request leaves no entry behind.
    if (TunnelMgr* manager = Subsystems::getTunnelMgr())
        manager->getExternalConnections()->put(connectionId_, this);
    request_.moveTo(WAITING);
    startRequestTimer();
    return true;
}

// No request, table entry or request timer is involved here, and request_ stays NONE.
void ExternalConnectionImpl::connectDirect()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connect", connectionId_,
              "Have no control-tunnel, so create tcp-connection");
    tcpClient_ = std::make_unique<TcpClient>(connectionId_, this, host_, port_, false, DIRECT_CONNECT_SECONDS, -1,
                                             false, false, true, NO_ENCRYPTION);
}

// A running timer starts over with the full new value; the time already waited is not deducted.
// Changing 5 seconds to 10 after 3 have passed gives a time-out 13 seconds after the request.
void ExternalConnectionImpl::setRequestTimeout(std::chrono::milliseconds timeout)
{
    requestTimeout_ = timeout;
    if (requestTimer_.isActive())
        startRequestTimer();
}

void ExternalConnectionImpl::startRequestTimer()
{
    // Cancelled first because setRequestTimeout() calls this while the timer is running.
    requestTimer_.cancel();
    requestTimer_.start(TimeValue::fromMsec(static_cast<long>(requestTimeout_.count())), Timer::ONCE, nullptr);
}

void ExternalConnectionImpl::stopRequestTimer()
{
    requestTimer_.cancel();
}

void ExternalConnectionImpl::onTimeout(const void*)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "onTimeout", connectionId_, NO_RESPONSE);
    stopRequestTimer();
    // The state moves before the listener is told, as the listener may delete this object inside
    // its report; nothing is touched afterwards. The table entry stays, so an answer that comes
    // late can still be matched and its leg given back.
    request_.moveTo(TIMED_OUT);
    if (listener_ != nullptr)
        listener_->connectionIsDown(NO_RESPONSE);
}

void ExternalConnectionImpl::connUp(std::string meHostName, std::string, int mePort, int legId, int challenge)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "connUp", connectionId_, "Media-engine host name = " + meHostName);
    // Tested before the fields are checked, so that even a malformed late answer leads to a
    // withdrawal. In WITHDRAWN the call below does nothing.
    if (request_.is(TIMED_OUT) || request_.is(WITHDRAWN)) {
        // The listener heard "No response" already: the leg goes back, no second report, whatever
        // the answer's fields.
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "connUp", connectionId_,
                  "Answer came after the time-out, withdrawing the request, legId " + n2s(legId));
        withdrawRequest();
        return;
    }
    // Leg and challenge may be 0 to 65535 and the port 1 to 65535: leg 0 passes, while port 0 or
    // leg 65536 drops the answer. The timer keeps running in that case.
    if (legId < 0 || legId > MAX_LEG_NUMBER || challenge < 0 || challenge > MAX_LEG_NUMBER || mePort <= 0 ||
        mePort > MAX_PORT) {
        // Left to the request's time-out: the listener still hears an outcome.
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "connUp", connectionId_,
                  "ERROR: Invalid connUp dropped, port " + n2s(mePort) + ", legId " + n2s(legId) + ", challenge " +
                      n2s(challenge));
        return;
    }
    stopRequestTimer();
    // A repeated answer must not open a second media tunnel, since the pointer to the first would
    // be lost.
    if (mediaTunnel_ != nullptr) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "connUp", connectionId_,
                  "mediaTunnel existed already - connid " + connectionId_ + " legId " + n2s(legId));
        return;
    }
    request_.moveTo(ANSWERED);
    openMediaTunnel(meHostName, mePort, legId, challenge);
}

void ExternalConnectionImpl::openMediaTunnel(const std::string& host, int port, int legId, int challenge)
{
    TunnelMgr* manager = Subsystems::getTunnelMgr();
    if (manager == nullptr)
        return;
    // The manager makes the tunnel, and the destructor gives it back with releaseMediaTunnel().
    // This object is its listener, so its outcome arrives in connIsUp() or connIsDown().
    mediaTunnel_ = manager->createMediaTunnel("data-" + connectionId_, this, host, port, legId, challenge,
                                              MEDIA_BIT_RATE, true, false);
}

void ExternalConnectionImpl::connDown(std::string errorText)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connDown", connectionId_, "Connection is lost " + errorText);
    stopRequestTimer();
    // A refusal counts as an answer too. The test keeps the move legal, as ANSWERED can be entered
    // from WAITING alone.
    if (request_.is(WAITING))
        request_.moveTo(ANSWERED);
    // errorText is the parameter here and hides the helper function of the same name.
    if (listener_ != nullptr)
        listener_->connectionIsDown(errorText);
}

// Asks the server to give up the leg, at most once for each connection. For a direct connection,
// or when the control tunnel is gone, there is nobody to ask and it returns.
void ExternalConnectionImpl::withdrawRequest()
{
    ControlTunnelImpl* tunnel = liveControlTunnel();
    if (tunnel == nullptr || request_.is(WITHDRAWN))
        return;
    const int msgNo = TunnelMsgUtil::getNextMsgNo();
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "close", connectionId_,
              "Send close request " + sentLog(msgNo, "\n\t ConnId = " + connectionId_ + "\n\t MethodId = " + CLOSE));
    const std::vector<std::string> fields = {connectionId_, CLOSE};
    // The result is not looked at: the request counts as withdrawn after this one attempt.
    tunnel->send(MsgType::EXTERNAL_CONN_REQUEST, msgNo, StringUtil::toString(fields, ";;"));
    request_.moveTo(WITHDRAWN);
}

bool ExternalConnectionImpl::isConnected()
{
    if (mediaTunnel_ == nullptr && tcpClient_ == nullptr) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "isConnected", connectionId_, "I'm not connected");
        return false;
    }
    // A transport may exist before it is up, for example a media tunnel still connecting, so the
    // flag decides.
    return connected_;
}

// On the tunnel path connIsUp() calls this itself. On the direct path onConnUp() does not, so
// received bytes wait until the owner calls start().
bool ExternalConnectionImpl::start()
{
    if (!isConnected()) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "start", connectionId_,
                  "ERROR: Failed to start media-connection, not connected");
        return false;
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "start", connectionId_, "Start media-connection");
    if (mediaTunnel_ != nullptr)
        mediaTunnel_->start();
    else if (tcpClient_ != nullptr)
        tcpClient_->start();
    return true;
}

// Leaves connected_ as it is, so start() can be called again later.
bool ExternalConnectionImpl::stop()
{
    if (!isConnected()) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "stop", connectionId_, "Nothing to stop, not connected");
        return false;
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "stop", connectionId_, "Stop");
    if (mediaTunnel_ != nullptr)
        mediaTunnel_->stop();
    else if (tcpClient_ != nullptr)
        tcpClient_->stop();
    return true;
}

bool ExternalConnectionImpl::send(const char* data, int length)
{
    if (!connected_) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "send", connectionId_, "ERROR: Failed to send, not connected");
        return false;
    }
    // Set by onCongested(), which is the direct path's report. connIsCongested() leaves the flag
    // alone, so with a media tunnel the send goes through and the tunnel's own result is returned.
    if (congested_) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "send", connectionId_,
                  "ERROR: Failed to send, connection is congested");
        return false;
    }
    if (mediaTunnel_ != nullptr)
        return mediaTunnel_->sendToConn(data, length, true);
    if (tcpClient_ == nullptr)
        return false;
    // A send the client calls refused is kept by its connection and goes out before onResumed
    // (a connection that fails instead is reported lost): the bytes were taken either way, and
    // a caller told otherwise would send them twice. Nothing of this object is touched after
    // the call, since the congestion report inside it may have deleted it.
    tcpClient_->send(data, length);
    return true;
}

// May be called more than once: the second call finds no TcpClient, an already withdrawn request
// and no table entry of its own.
void ExternalConnectionImpl::close()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "close", connectionId_, "Close");
    stopRequestTimer();
    // Cleared before the transports are closed, so a send() made meanwhile is refused.
    connected_ = false;
    // Closed but kept, as the destructor releases it; the TcpClient below is deleted at once.
    if (mediaTunnel_ != nullptr)
        mediaTunnel_->close();
    if (tcpClient_ != nullptr) {
        tcpClient_->close();
        tcpClient_.reset();
    }
    // Also sent for an answered request, so this is how an established leg is ended on the server
    // side.
    withdrawRequest();
    unfile();
}

// controlTunnel_ is a raw pointer that may outlive its tunnel. It is only shown to the manager for
// comparison, and callers use the result of this method instead of the member.
ControlTunnelImpl* ExternalConnectionImpl::liveControlTunnel() const
{
    TunnelMgr* manager = Subsystems::getTunnelMgr();
    return manager != nullptr && manager->hasControlTunnel(controlTunnel_) ? controlTunnel_ : nullptr;
}

void ExternalConnectionImpl::unfile()
{
    TunnelMgr* manager = Subsystems::getTunnelMgr();
    if (manager == nullptr)
        return;
    SimpleMap* table = manager->getExternalConnections();
    // The entry is removed only if it is this object, so another connection filed under the same
    // id keeps its place.
    if (table->get(connectionId_) == this)
        table->remove(connectionId_);
}

void ExternalConnectionImpl::connIsUp()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsUp", connectionId_, "Connection to remote address is up");
    // Must be set before start(), which refuses to run while isConnected() is false.
    connected_ = true;
    start();
    // The last step, since the listener may close or delete this object inside the call. The other
    // reports end the same way.
    if (listener_ != nullptr)
        listener_->connectionIsUp();
}

void ExternalConnectionImpl::connIsDown(ConnectError* error)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsDown", connectionId_, "Connection is down " + errorText(error));
    // The media tunnel is not released here; it stays until the destructor.
    connected_ = false;
    if (listener_ != nullptr)
        listener_->connectionIsDown(errorText(error));
}

// Passed on for information: the listener hears of it, but send() is not blocked on this path.
void ExternalConnectionImpl::connIsCongested()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsCongested", connectionId_, "Connection to ME is congested");
    if (listener_ != nullptr)
        listener_->connectionIsCongested();
}

void ExternalConnectionImpl::connIsReady()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsReady", connectionId_, "Connection to ME is resumed");
    if (listener_ != nullptr)
        listener_->connectionIsReady();
}

void ExternalConnectionImpl::receiveFromConn(char* data, int length)
{
    if (listener_ != nullptr)
        listener_->receiveFromConnection(data, length);
}

void ExternalConnectionImpl::onConnUp()
{
    connected_ = true;
    if (listener_ != nullptr)
        listener_->connectionIsUp();
}

// The direct attempt never came up, while onConnDown() reports the loss of one that did. The
// TcpClient is kept in both cases until close() or the destructor.
void ExternalConnectionImpl::onConnFailed(ConnectError* error)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onConnFailed", connectionId_, "ERROR: Failed to connect to " + endpoint());
    connected_ = false;
    if (listener_ != nullptr)
        listener_->connectionIsDown(errorText(error));
}

void ExternalConnectionImpl::onConnDown(ConnectError* error)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onConnDown", connectionId_, "WARNING: Lost connection to " + endpoint());
    connected_ = false;
    if (listener_ != nullptr)
        listener_->connectionIsDown(errorText(error));
}

void ExternalConnectionImpl::onCongested()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onCongested", connectionId_,
              "WARNING: Connection to " + endpoint() + " is congested");
    // Set before the listener is told, so a send() from inside its report is already refused.
    congested_ = true;
    if (listener_ != nullptr)
        listener_->connectionIsCongested();
}

void ExternalConnectionImpl::onResumed()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onResumed", connectionId_,
              "WARNING: Connection to " + endpoint() + " is resumed (after congested)");
    // Cleared before the listener is told, so it can go on sending from inside
    // connectionIsReady().
    congested_ = false;
    if (listener_ != nullptr)
        listener_->connectionIsReady();
}

// The direct path's counterpart of receiveFromConn(); the buffer is passed on without a copy.
void ExternalConnectionImpl::onInput(char* data, int length)
{
    if (listener_ != nullptr)
        listener_->receiveFromConnection(data, length);
}
