/*
 * Drives one connect attempt from the TCP or TLS connect to a usable top layer. goConnect() opens
 * a connector; connIsUp() takes the connection and starts the proxy layer, or goes straight on to
 * passedProxy(), which starts the login or the media hello. client_ holds the one current layer,
 * and phase_ decides which layer reports still count. Success reaches the listener once the phase
 * is UP, and failures go through fail(), which reports a single time.
 */
#include "tunnel/base/TunnelClientImpl.h"

#include "sdk/core/ConnectError.h"
#include "thread/TimeValue.h"
#include "tunnel/base/HttpProxyClient.h"
#include "tunnel/base/MediaClient.h"
#include "tunnel/base/MessageClient.h"
#include "tunnel/base/NetConn.h"
#include "tunnel/base/NetConnector.h"
#include "tunnel/base/TunnelParam.h"
#include "tunnel/base/ZrvClient.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/TraceFunctor.h"

namespace {
const char* const CLASSNAME = "TunnelClientImpl";
using Phase = TunnelClientImpl::Phase;

// A direct connection skips PROXY. PROXY goes back to CONNECTING when the proxy login needs a new
// TCP connection, and nothing leaves DOWN, so an ended attempt cannot revive.
const std::initializer_list<std::pair<Phase, Phase>> ALLOWED_MOVES = {
    {Phase::CONNECTING, Phase::PROXY}, {Phase::CONNECTING, Phase::LOGIN}, {Phase::CONNECTING, Phase::HELLO},
    {Phase::CONNECTING, Phase::DOWN},  {Phase::PROXY, Phase::CONNECTING}, {Phase::PROXY, Phase::LOGIN},
    {Phase::PROXY, Phase::HELLO},      {Phase::PROXY, Phase::DOWN},       {Phase::LOGIN, Phase::UP},
    {Phase::LOGIN, Phase::DOWN},       {Phase::HELLO, Phase::UP},         {Phase::HELLO, Phase::DOWN},
    {Phase::UP, Phase::DOWN},
};

const std::string CONNECT_BANNER = "\n " + std::string(52, '*') + " \n";
const int MAX_PORT = 65535;

std::string address(const void* pointer)
{
    return n2s(pointer);
}
} // namespace

// Deleter of param_: gives back the reference that the constructor took with refParam().
void TunnelClientImpl::ParamRelease::operator()(TunnelParam* param) const
{
    derefParam(param);
}

const char* TunnelClientImpl::phaseName(Phase phase)
{
    // Indexed by the enum value, so the order must match Phase.
    static const char* const names[] = {"CONNECTING", "PROXY", "LOGIN", "HELLO", "UP", "DOWN"};
    return names[phase];
}

TunnelClientImpl::TunnelClientImpl(std::string name, TunnelConnectorListener* listener, TunnelParam* param,
                                   double answerTimeoutSeconds)
    : name_(std::move(name)),
      listener_(listener),
      param_(refParam(param)),
      answerTimeoutSeconds_(answerTimeoutSeconds),
      phase_(CONNECTING, phaseName, ALLOWED_MOVES, TGroup::TUNNEL, CLASSNAME, &name_)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "TunnelClientImpl", name_, "Creating everything");
    goConnect();
}

TunnelClientImpl::~TunnelClientImpl()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "~TunnelClientImpl", name_,
              "Deleting client at " + address(client_.get()) + " , connector at " + address(connector_.get()) +
                  " , connection at " + address(connection_.get()));
    // The connection goes before the layer that was given a pointer to it, so a layer's destructor
    // must not use its connection.
    param_.reset();
    connector_.reset();
    connection_.reset();
    client_.reset();
}

// Runs inside the constructor as well as from authReconnectTcp(), so a failure found here is only
// scheduled: told at once, the listener would hear of an attempt its owner does not hold yet.
void TunnelClientImpl::goConnect()
{
    const bool viaProxy = param_->isProxiedConnection();
    const std::string host = viaProxy ? param_->httpProxyAddress : param_->serverAddress;
    const int port = viaProxy ? param_->httpProxyPort : param_->serverPort;
    const std::string target = host + ":" + n2s(port);
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "goConnect", name_, "Connecting to address " + target);
    if (host.empty() || port <= 0 || port > MAX_PORT) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "goConnect", name_, "ERROR: ILLEGAL INPUT ADDRESS = " + target);
        illegalAddressReport_.schedule();
        return;
    }
    // Through a proxy the TLS handshake waits until the proxy has opened its tunnel; the
    // certificate is the tunnel server's on every road.
    if (param_->useSsl)
        connector_ = NetConn::createSsl(name_, !viaProxy, param_->serverAddress, answerTimeoutSeconds_);
    else
        connector_ = NetConn::createTcp(name_);
    if (connector_->connect(this, host, port, param_->sendBufferSize, param_->isMediaTunnel(), param_->maxConnectTime,
                            param_->encryptionMode)) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "goConnect", name_, "Connect requested, wait for callback");
        return;
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "goConnect", name_, "Could not open connector towards " + target);
    connectRefusedReport_.schedule();
}

void TunnelClientImpl::close()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "close", name_,
              "Closing connector at " + address(connector_.get()) + " and connection at " + address(connection_.get()));
    if (connector_)
        connector_->close();
    if (connection_)
        connection_->close();
}

void TunnelClientImpl::connIsUp(TunnelConnection* connection)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsUp", name_, "Connected successfully");
    connection_.reset(connection);
    // Still running after a proxy reconnect, so both connections share one limit: with 30 s and a
    // new connection after 10 s, 20 s remain.
    if (!answerTimer_.isActive()) {
        TimeValue interval;
        interval.set(answerTimeoutSeconds_);
        answerTimer_.start(interval, Timer::ONCE, nullptr);
    }
    if (!param_->isProxiedConnection()) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "connIsUp", name_, "Not via http-proxy, connecting directly to server");
        passedProxy(false);
        return;
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "connIsUp", name_,
              "Connecting via http-proxy, keepClient = " + StringUtil::toStringBool(keepClient_));
    // The layer that asked for the reconnect goes on with the new connection and keeps its state.
    // The phase moves first, since expected() drops proxy reports in any other phase.
    if (keepClient_ && client_) {
        phase_.moveTo(PROXY);
        client_->setConnection(connection);
        return;
    }
    // The CONNECT names the tunnel server, not the proxy.
    startPhase<HttpProxyClient>(PROXY, this, connection, param_->serverAddress, param_->serverPort, param_->useSsl);
}

// Replaces the current layer. The old one is destroyed first, so a layer whose report leads here
// no longer exists when that call returns. The phase moves before begin(), because a report made
// from inside begin() would otherwise be dropped by expected().
template <class Layer, class... Args>
void TunnelClientImpl::startPhase(Phase phase, Args&&... args)
{
    client_.reset();
    client_ = std::make_unique<Layer>(std::forward<Args>(args)...);
    phase_.moveTo(phase);
    client_->begin();
}

// Filters reports that come too late, such as an authOkInZrv() after the timeout has moved the
// phase to DOWN.
bool TunnelClientImpl::expected(Phase phase, const char* report) const
{
    if (phase_.is(phase))
        return true;
    VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, report, name_,
              std::string("Ignoring ") + report + " in phase " + phase_.name());
    return false;
}

// Opens a second connection for the same proxy layer: keepClient_ makes connIsUp() reuse client_
// instead of building a new one.
void TunnelClientImpl::authReconnectTcp()
{
    if (!expected(PROXY, "authReconnectTcp"))
        return;
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "authReconnectTcp", name_, "Reconnecting tcp");
    keepClient_ = true;
    phase_.moveTo(CONNECTING);
    connector_.reset();
    retireConnection();
    goConnect();
}

// Closes the connection at once but defers its deletion, as the request for a reconnect may come
// from a call that is still running inside it.
void TunnelClientImpl::retireConnection()
{
    if (!connection_)
        return;
    connection_->close();
    retired_.push_back(std::move(connection_));
    retiredRelease_.schedule();
}

void TunnelClientImpl::releaseRetired()
{
    retired_.clear();
}

void TunnelClientImpl::authOkInProxy(bool viaProxy)
{
    if (expected(PROXY, "authOkInProxy"))
        passedProxy(viaProxy);
}

void TunnelClientImpl::passedProxy(bool viaProxy)
{
    if (viaProxy)
        printConnectInfo("Successfully authenticated in http-proxy");
    else
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "authOkInProxy", name_,
                  "Not using HTTP-proxy, client at " + address(client_.get()));
    // Copied now, because startPhase() below deletes the layer that knows it.
    if (client_)
        proxyAuthScheme_ = client_->getAuthScheme();
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "authOkInProxy", name_, "Using proxyAuthScheme = " + proxyAuthScheme_);
    if (param_->isControlTunnel())
        startPhase<ZrvClient>(LOGIN, this, connection_.get());
    else
        startPhase<MediaClient>(HELLO, name_, this, connection_.get(), param_->legId, param_->challenge);
}

void TunnelClientImpl::authOkInZrv()
{
    if (!expected(LOGIN, "authOkInZrv"))
        return;
    printConnectInfo("Successfully authenticated in signalling-server");
    answerTimer_.cancel();
    startPhase<MessageClient>(UP, connection_.get());
    // Told last: no member is touched afterwards, so the attempt may be deleted inside the call.
    if (listener_ != nullptr)
        listener_->connIsUp(client_.get());
}

// The MediaClient stays as the top layer, so unlike after a login only the phase changes.
void TunnelClientImpl::connectedToMediaEngine()
{
    if (!expected(HELLO, "connectedToMediaEngine"))
        return;
    printConnectInfo("Successfully connected to media-engine");
    answerTimer_.cancel();
    phase_.moveTo(UP);
    if (listener_ != nullptr)
        listener_->connIsUp(client_.get());
}

void TunnelClientImpl::onTimeout(const void*)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "onTimeout", name_,
              "No answer within " + n2s(answerTimeoutSeconds_) + " s in phase " + phase_.name() +
                  ", giving up this connection");
    // Null while a reconnect for the proxy is under way, when the timer keeps running.
    if (connection_)
        connection_->stop();
    fail(ConnectError::TCP_LOST);
}

// Accepted in each phase, because a connection can be lost at any time; fail() drops repeats.
void TunnelClientImpl::connIsDown(ConnectError* error)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "connIsDown", name_,
              "Failed to connect, " + error->toString() + ", listener at " + address(listener_));
    fail(error);
}

void TunnelClientImpl::authErrorInProxy(ConnectError* error)
{
    if (!expected(PROXY, "authErrorInProxy"))
        return;
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "authErrorInProxy", name_, "Info " + error->toString());
    fail(error);
}

void TunnelClientImpl::authErrorInZrv(ConnectError* error)
{
    if (!expected(LOGIN, "authErrorInZrv"))
        return;
    VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "authErrorInZrv", name_, "Error " + error->toString());
    fail(error);
}

void TunnelClientImpl::reportEarlyFailure()
{
    fail(ConnectError::TCP_CONN_FAILED);
}

void TunnelClientImpl::fail(ConnectError* error)
{
    // One end per attempt: a second failure of a layer that already reported is not news.
    if (phase_.is(DOWN))
        return;
    answerTimer_.cancel();
    // Set before the listener is told, so that a failure raised during its call stops at the check
    // above.
    phase_.moveTo(DOWN);
    if (listener_ != nullptr)
        listener_->connIsDown(error);
}

void TunnelClientImpl::printConnectInfo(const std::string& text) const
{
    // With INFO on, the text stands between two lines of asterisks; otherwise one plain line goes
    // out at MAIN level.
    if (TraceFunctor<TraceWrapper>::isOn(TGroup::TUNNEL, TLevel::INFO))
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "printConnectInfo", name_,
                  CONNECT_BANNER + "  " + text + CONNECT_BANNER);
    else
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "printConnectInfo", name_, text);
}
