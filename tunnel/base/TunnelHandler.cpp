/*
 * Runs one tunnel connection from its first attempt to its close, as a control tunnel that
 * reconnects or a media tunnel that gets one try. The iterator hands a control tunnel's records to
 * goConnect, while a media record is built here; each attempt runs in a TunnelClient that answers
 * with connIsUp or connIsDown. Both answers update the shared record param_, the state and the
 * record published in TunnelConfig before the owner hears of them. For a control tunnel the
 * handler is itself the connection's listener and passes events on. After close() the callbacks
 * from client and iterator are dropped.
 */
#include "tunnel/base/TunnelHandler.h"

#include "sdk/core/ConnectError.h"
#include "tunnel/base/TunnelClient.h"
#include "tunnel/base/TunnelConfig.h"
#include "tunnel/base/TunnelConnectIterator.h"
#include "tunnel/base/TunnelParam.h"
#include "util/NumberFormat.h"
#include "util/TraceFunctor.h"

const char* const TunnelHandler::CLASSNAME = "TunnelHandler";

namespace {

using State = TunnelHandler::State;

// FAILED leads only to CLOSED, so a tunnel that was given up never connects again; UP to
// CONNECTING is a control tunnel that lost its connection and retries.
const std::initializer_list<std::pair<State, State>> ALLOWED_MOVES = {
    {State::CONNECTING, State::UP}, {State::CONNECTING, State::FAILED}, {State::UP, State::CONNECTING},
    {State::UP, State::FAILED},     {State::CONNECTING, State::CLOSED}, {State::UP, State::CLOSED},
    {State::FAILED, State::CLOSED},
};

constexpr int STATUS_CONNECTING = 20;
constexpr int STATUS_CONNECTED = 30;
constexpr int STATUS_FAILED = 40;
constexpr int MEDIA_CONNECT_SECONDS = 3;
constexpr int MAX_PORT = 65535;
// A send buffer sized for this many milliseconds of media, doubled.
constexpr int BUFFER_WINDOW_MS = 200;
constexpr int BUFFER_FACTOR = 2;

const std::string SEPARATOR = "\n " + std::string(138, '*') + "  \n";

const char* trueFalse(bool value)
{
    return value ? "true" : "false";
}

// The media engine listens beside the tunnel server: one above the given port when the control
// tunnel uses 444, 363 below it when it uses 80.
int mediaServerPort(int controlPort, int givenPort)
{
    // With control port 444 a given port 8000 becomes 8001; with control port 80 a given 443
    // becomes 80; with another control port it stays as given. The result is not checked here: 363
    // with control port 80 yields 0, which goConnect refuses.
    if (controlPort == 444)
        return givenPort + 1;
    if (controlPort == 80)
        return givenPort - 363;
    return givenPort;
}

std::string address(const void* p)
{
    return n2s(p);
}

} // namespace

// Port 0 selects the control tunnel. The work starts in the body, once all members are built,
// because the owner can be called back from here, before it has received the pointer to the new
// handler. The state machine is given the address of name_, so name_ has to stay declared ahead of
// state_.
TunnelHandler::TunnelHandler(std::string name, TunnelConnectorListener* owner, std::string mediaHost, int tcpPort,
                             int legId, int challenge, int bitRate)
    : name_(std::move(name)),
      control_(tcpPort == 0),
      owner_(owner),
      state_(CONNECTING, stateName, ALLOWED_MOVES, TGroup::TUNNEL, CLASSNAME, &name_)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "TunnelHandler", name_, "Start tunnel-handler");
    if (control_)
        prepareControlTunnel();
    else
        prepareMediaTunnel(mediaHost, tcpPort, legId, challenge, bitRate);
}

// Drops the handler's own reference on the record after the iterator and the client are gone. The
// connection is only forgotten, not deleted, and the owner is told nothing.
TunnelHandler::~TunnelHandler()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "~TunnelHandler", name_, "Delete tunnel-handler");
    iterator_.reset();
    client_.reset();
    if (param_ != nullptr)
        derefParam(param_);
    connection_ = nullptr;
}

// The names are indexed by the enum value, so their order must follow State.
const char* TunnelHandler::stateName(State s)
{
    static const char* const names[] = {"CONNECTING", "UP", "FAILED", "CLOSED"};
    return names[s];
}

void TunnelHandler::prepareControlTunnel()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "prepareControlTunnel", name_, "Preparing control-tunnel");
    // The iterator is stored before start() is called, because start() can call back at once into
    // goConnect or connIsDown, and connIsDown uses iterator_.
    iterator_ = std::make_unique<TunnelConnectIterator>(this);
    iterator_->start();
}

void TunnelHandler::prepareMediaTunnel(const std::string& host, int port, int legId, int challenge, int bitRate)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "prepareMediaTunnel", name_,
              "Preparing media-tunnel to " + host + ":" + n2s(port));
    TunnelConfig* settings = TunnelConfig::ifc();
    TunnelParam* param = settings->createMediaParam();
    if (param == nullptr) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "prepareMediaTunnel", name_,
                  "ERROR: FAILED TO CONNECT MEDIA, HAVE NO PARAMS, THE CONTROL-TUNNEL IS NOT CONNECTED");
        state_.moveTo(FAILED);
        owner_->connIsDown(ConnectError::CTRL_TNL_NOT_CONN);
        return;
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "prepareMediaTunnel", name_,
              "Creating media-tunnel, param at " + address(param) + ", isMedia = " + n2s(param->isMediaTunnel()));
    param->serverAddress = host;
    // The record's own port is read as the control port before it is overwritten, so this must
    // stay the first write to serverPort.
    param->serverPort = mediaServerPort(param->serverPort, port);
    param->legId = legId;
    param->challenge = challenge;
    // A bit rate of zero or less says nothing about the size needed, so the setting for this
    // tunnel name is used instead.
    param->sendBufferSize = bitRate < 1
                                ? settings->getSendBufferSize(name_)
                                : settings->convertBitRateToBufferSize(bitRate, BUFFER_WINDOW_MS, BUFFER_FACTOR);
    param->name = name_;
    param->maxConnectTime = MEDIA_CONNECT_SECONDS;
    goConnect(param);
    // goConnect has taken a reference of its own through adopt, so the one from createMediaParam
    // is given back here.
    derefParam(param);
}

void TunnelHandler::adopt(TunnelParam* param)
{
    // Without this check, adopting the current record again would release it before taking it, and
    // could free it when the handler holds the last reference.
    if (param == param_)
        return;
    if (param_ != nullptr)
        derefParam(param_);
    param_ = refParam(param);
}

void TunnelHandler::goConnect(TunnelParam* param)
{
    if (ignoredAfterClose("goConnect"))
        return;
    // Comes before the address check because refuseAddress writes the failure into param_.
    adopt(param);
    if (param->serverAddress.empty() || param->serverPort < 1 || param->serverPort > MAX_PORT) {
        refuseAddress();
        return;
    }
    // The previous attempt is destroyed before a new one is made, and its error is cleared so that
    // the printed block does not show it.
    client_.reset();
    errorInfo_ = nullptr;
    VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "goConnect", name_, getPrintInfo("Connecting to server..."));
    client_ = std::make_unique<TunnelClient>(name_, this, param);
}

// An address no attempt can use: given up at once, no retry.
void TunnelHandler::refuseAddress()
{
    errorInfo_ = ConnectError::BAD_SERVER_ADDR;
    VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "goConnect", name_, getPrintInfo("Connection lost..."));
    param_->connectError = errorInfo_;
    param_->tunnelConnectStatusCode = STATUS_FAILED;
    // The state is settled before the report, as the owner may delete the handler inside it;
    // nothing may touch a member after that call.
    state_.moveTo(FAILED);
    owner_->connIsDown(ConnectError::BAD_SERVER_ADDR);
}

void TunnelHandler::connIsUp(TunnelConnection* connection)
{
    if (ignoredAfterClose("connIsUp"))
        return;
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsUp", name_,
              std::string("Tunnel is up, is-control-tunnel = ") + trueFalse(control_));
    connection_ = connection;
    errorInfo_ = nullptr;
    // The record is completed before it is printed and, for a control tunnel, published to the
    // settings, from which media tunnels take theirs.
    param_->localPort = connection->getLocalPort();
    param_->tunnelConnectStatusCode = STATUS_CONNECTED;
    param_->connectError = nullptr;
    param_->proxyAuthScheme = client_ != nullptr ? client_->getProxyAuthScheme() : std::string();
    VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "connIsUp", name_, getPrintInfo("Connection established"));
    if (control_)
        TunnelConfig::ifc()->setTunnelParam(param_);
    state_.moveTo(UP);
    // This drops the iterator's list and its references; param_ stays valid through the reference
    // taken in adopt.
    if (iterator_ != nullptr)
        iterator_->reset();
    // A control tunnel puts itself between connection and listener, so the listener survives a
    // reconnect. A media connection reports straight to the listener, if one was set before the
    // connection came up.
    if (control_)
        connection->setListener(this);
    else if (listener_ != nullptr)
        connection->setListener(listener_);
    // The owner may delete this handler inside the report.
    owner_->connIsUp(control_ ? this : connection);
}

void TunnelHandler::connIsDown(TunnelParam* param, ConnectError* error)
{
    if (ignoredAfterClose("connIsDown"))
        return;
    // The record has to be in place first: the other overload writes to param_ unchecked, and this
    // may be the first record the handler sees.
    adopt(param);
    connIsDown(error);
}

// Overrides connIsDown of both listener interfaces, so a failed attempt and the loss of an
// established control connection take the same path. The error must not be null.
void TunnelHandler::connIsDown(ConnectError* error)
{
    if (ignoredAfterClose("connIsDown"))
        return;
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsDown", name_, "Conn is down " + error->toString());
    connection_ = nullptr;
    if (client_ != nullptr) {
        client_->close();
        client_.reset();
    }
    errorInfo_ = error;
    VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "connIsDown", name_, getPrintInfo("Connection lost"));
    param_->connectError = error;

    // A refusing server ends only its own road; the walk gives up when every road has refused.
    const bool refused = control_ && error == ConnectError::SSL_CONN_FAILED;
    // The refusal is recorded before hasRoadNotRefused() is asked below, so that this road no
    // longer counts as one worth trying.
    if (refused)
        iterator_->refuse(*param_);
    // Example: SSL_CONN_FAILED without the reconnect flag still retries while another road has not
    // refused; once all have, it is final. A media tunnel never retries.
    const bool retry = control_ && (error->reconnect || (refused && iterator_->hasRoadNotRefused()));
    if (control_ && error->reconnect)
        passError_ = error;
    // Stays true when there is no retry, so a final failure is reported at once.
    bool exhausted = true;
    if (retry) {
        // No media tunnel can be prepared from a control tunnel that is down.
        TunnelConfig::ifc()->setTunnelParam(nullptr);
        param_->tunnelConnectStatusCode = STATUS_CONNECTING;
        iterator_->getNextParam();
        exhausted = iterator_->isExhausted();
    } else {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "connIsDown", name_,
                  "Will not try to reconnect tunnel (media-tunnel or unconnectable-error)");
        param_->tunnelConnectStatusCode = STATUS_FAILED;
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsDown", name_,
              "Evaluate informing listener, tunnelIsUp = " + n2s(state_.is(UP)) + ", doQuit = " + n2s(!retry) +
                  ", isIteratorExhausted() = " + n2s(exhausted) + ", isReconnecting() = " + n2s(retry) +
                  ", isControlTunnel() = " + n2s(control_));
    // Done before the report, after which the handler may no longer exist.
    state_.moveTo(retry ? CONNECTING : FAILED);
    // A retried failure is told once per pass; the owner may delete this handler inside. A pass
    // that goes on past a refusal ends with the failure of a road that is retried.
    if (exhausted)
        owner_->connIsDown(retry && !error->reconnect && passError_ != nullptr ? passError_ : error);
}

bool TunnelHandler::ignoredAfterClose(const char* method) const
{
    if (!state_.is(CLOSED))
        return false;
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, method, name_, "Ignored, the tunnel-handler is closed");
    return true;
}

// Refreshes the server version id on each call. No reference is added for the caller, so the
// record may go away when the handler adopts another or is deleted.
TunnelParam* TunnelHandler::getParam()
{
    if (param_ != nullptr)
        param_->serverVersionId = TunnelConfig::ifc()->getServerVersionId();
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "getParam", name_, "Get tunnelParam at " + address(param_));
    return param_;
}

std::string TunnelHandler::getPrintInfo(const std::string& text) const
{
    std::string info = SEPARATOR + " " + text;
    // Before the first record only the text between the separators is returned.
    if (param_ == nullptr)
        return info + SEPARATOR;
    const TunnelParam& p = *param_;
    info += p.isControlTunnel() ? "\n TunnelType: CONTROL" : "\n TunnelType: MEDIA (" + p.name + ")";
    info += "\n VdServerAddress: " + p.serverAddress + ":" + n2s(p.serverPort) + (p.useSsl ? " SSL" : " PLAIN");
    info += "\n LocalPort: " + n2s(p.localPort);
    info += "\n HttpProxyAddress: " + (p.httpProxyAddress.empty() ? "<none>" : p.httpProxyAddress) + ":" +
            n2s(p.httpProxyPort) + (p.proxyAuthScheme.empty() ? "" : " " + p.proxyAuthScheme);
    if (errorInfo_ != nullptr)
        info += "\n ErrorInfo: " + errorInfo_->description + "\n IsReconnecting: " + trueFalse(errorInfo_->reconnect);
    if (p.isMediaTunnel())
        info += "\n LegId = " + n2s(p.legId) + "\n Challenge = " + n2s(p.challenge) +
                "\n SendBufferSize = " + n2s(p.sendBufferSize);
    return info + SEPARATOR;
}

void TunnelHandler::setListener(TunnelConnectionListener* listener)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "setListener", name_,
              std::string("Set listener, is-control-tunnel = ") + trueFalse(control_));
    // Remembered even without a connection; connIsUp makes the link later. For a control tunnel
    // this field alone redirects the events, as the connection keeps reporting to the handler.
    listener_ = listener;
    if (param_ == nullptr || connection_ == nullptr) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "setListener", name_, "Wait for connection");
        return;
    }
    if (control_)
        connection_->setListener(this);
    else
        connection_->setListener(listener);
}

void TunnelHandler::start()
{
    // A start without a connection is not remembered, so it has to be called again once the tunnel
    // is up.
    if (connection_ == nullptr) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "start", name_,
                  "NOT starting tcp, connection at " + address(connection_));
        return;
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "start", name_, "Start tcp, connection at " + address(connection_));
    connection_->start();
}

void TunnelHandler::stop()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "stop", name_, "Stop tcp");
    if (connection_ != nullptr)
        connection_->stop();
}

void TunnelHandler::close()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "close", name_, "Close tunnel-handler");
    // Cleared first, so that nothing set off by the closing below reaches the owner or the
    // listener.
    owner_ = nullptr;
    listener_ = nullptr;
    // Media legs must not be prepared from a control tunnel that has been closed.
    if (control_ && state_.is(UP))
        TunnelConfig::ifc()->setTunnelParam(nullptr);
    // Follows the UP test above, which would fail once the state is CLOSED, and precedes the
    // closing of the parts, so that their late callbacks are ignored. The parts themselves are
    // deleted only in the destructor.
    state_.moveTo(CLOSED);
    if (iterator_ != nullptr)
        iterator_->close();
    if (client_ != nullptr)
        client_->close();
    if (connection_ != nullptr)
        connection_->close();
}

int TunnelHandler::getLocalPort()
{
    return connection_ != nullptr ? connection_->getLocalPort() : 0;
}

TunnelSender* TunnelHandler::getSender()
{
    return connection_ != nullptr ? connection_->getSender() : nullptr;
}

// Guards getTcp and getSsl, which log a missing connection as an error; getLocalPort and getSender
// answer 0 or null silently.
bool TunnelHandler::hasConnection(const char* method) const
{
    if (connection_ != nullptr)
        return true;
    VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, method, name_, "ERROR: HAVE NO CONNECTION");
    return false;
}

TcpConnection* TunnelHandler::getTcp()
{
    return hasConnection("getTcp") ? connection_->getTcp() : nullptr;
}

SslConnection* TunnelHandler::getSsl()
{
    return hasConnection("getSsl") ? connection_->getSsl() : nullptr;
}

void TunnelHandler::startHandshake(HandshakeListener*)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "startHandshake", name_, "No handshake here");
}

// This and the two methods below serve the control tunnel only, since a media connection never
// gets the handler as its listener.
void TunnelHandler::connIsCongested()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "connIsCongested", name_, "Tcp is congested");
    if (listener_ != nullptr)
        listener_->connIsCongested();
}

void TunnelHandler::connIsReady()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "connIsReady", name_, "Tcp is ready (after been congested)");
    if (listener_ != nullptr)
        listener_->connIsReady();
}

void TunnelHandler::receiveFromConn(char* data, int length)
{
    // Bytes that arrive while no listener is set are dropped, not kept for a later one.
    if (listener_ != nullptr)
        listener_->receiveFromConn(data, length);
}
