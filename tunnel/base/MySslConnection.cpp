/*
 * Adapts an SslConnection to the tunnel layers and decides by phase_ how a send is treated: in
 * clear, encrypted or refused. A handshake begins either for the connector, through
 * handshakeBeforeHandOver, or for a later user, through startHandshake; both meet in runHandshake
 * and end in onHandshakeReady or onConnectionLost. Those two report at once unless handshake_
 * holds the result back, in which case it calls the same announce or report method later. A null
 * ssl_ marks the connection as closed.
 */
#include "tunnel/base/MySslConnection.h"

#include "net/SslConnection.h"
#include "sdk/core/ConnectError.h"
#include "tunnel/base/HandshakeListener.h"
#include "tunnel/base/InputTrace.h"
#include "tunnel/base/TunnelConnectionListener.h"
#include "tunnel/base/TunnelConnectorListener.h"
#include "util/NumberFormat.h"
#include "util/TraceFunctor.h"

namespace {
const char* const CLASSNAME = "NetConn.MySslConnection";
} // namespace

// The listed phase moves have no way back to CLEAR, so a connection goes through one handshake at
// most. phase_ is given the address of name_, which is declared before it and therefore already
// constructed.
MySslConnection::MySslConnection(std::string name, std::unique_ptr<SslConnection> ssl, int localPort)
    : name_(std::move(name)),
      ssl_(std::move(ssl)),
      localPort_(localPort),
      phase_(CLEAR, phaseName, {{CLEAR, HANDSHAKING}, {HANDSHAKING, READY}, {READY, HALTED}, {HALTED, READY}},
             TGroup::TUNNEL, CLASSNAME, &name_),
      handshake_([this] { announceHandshakeDone(); }, [this] { reportLoss(); }, "NetConn.MySslConnection.handshake"),
      lossError_(ConnectError::TCP_LOST)
{
    ssl_->setListener(this);
}

MySslConnection::~MySslConnection()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "~MySslConnection", name_,
              "Deleting connection at " + n2s(static_cast<const void*>(ssl_.get())));
}

const char* MySslConnection::phaseName(Phase phase)
{
    // Indexed by the enum value, so the order here has to follow that of Phase.
    static const char* const names[] = {"CLEAR", "HANDSHAKING", "READY", "HALTED"};
    return names[phase];
}

void MySslConnection::handshakeBeforeHandOver(TunnelConnectorListener* connectorListener)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "handshakeBeforeHandOver", name_,
              "SSL connection created, starting handshake ******************");
    // Set before the handshake starts, since this pointer is where its end is reported.
    connectorListener_ = connectorListener;
    runHandshake();
}

void MySslConnection::handOverInClearPhase()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "handOverInClearPhase", name_,
              "SSL connection created, NOT starting handshake ******************");
}

void MySslConnection::setListener(TunnelConnectionListener* listener)
{
    listener_ = listener;
}

void MySslConnection::start()
{
    if (ssl_)
        ssl_->start();
}

void MySslConnection::stop()
{
    if (ssl_)
        ssl_->stop();
}

void MySslConnection::close()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "close", name_,
              "Closing connection at " + n2s(static_cast<const void*>(ssl_.get())));
    // The listeners are forgotten and a held handshake report is cancelled before the connection
    // goes, so the user hears nothing more after close.
    listener_ = nullptr;
    connectorListener_ = nullptr;
    handshakeListener_ = nullptr;
    handshake_.cancel();
    ssl_.reset();
}

int MySslConnection::getLocalPort()
{
    // Gives 0 once closed, although localPort_ keeps its value.
    return ssl_ ? localPort_ : 0;
}

void MySslConnection::startHandshake(HandshakeListener* listener)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "startHandshake", name_, "Starting");
    if (handshakeDone()) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "startHandshake", name_, "Warning: Handshake is already done");
        listener->handshakeOk();
        return;
    }
    if (!ssl_) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "startHandshake", name_, "Error: Connection is null");
        listener->handshakeFailed();
        return;
    }
    handshakeListener_ = listener;
    if (phase_.is(HANDSHAKING))
        return; // its end reaches the listener just given
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "startHandshake", name_, "Starting handshake in ssl-tcp");
    runHandshake();
}

void MySslConnection::runHandshake()
{
    // The phase changes first because the handshake can end inside run, and onHandshakeReady then
    // moves on from HANDSHAKING to READY.
    phase_.moveTo(HANDSHAKING);
    handshake_.run(*ssl_);
}

bool MySslConnection::sendToConn(const char* data, int length, bool)
{
    if (!ssl_) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "sendToConn", name_, "ERROR: HAVE NO CONNECTION, IS IT CLOSED?");
        return false;
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "sendToConn", name_, "Sending " + n2s(length) + " bytes");
    if (sendNow(data, length))
        return true;
    // A refusal from sendNow is reported as congestion in whatever phase it happens, and the
    // listener hears of it before the caller sees false.
    reportCongestion();
    return false;
}

bool MySslConnection::sendNow(const char* data, int length)
{
    switch (phase_.get()) {
    case CLEAR:
        // sendPlain gives the number of bytes written: 60 of 100 is a refusal, just as 0 is.
        return ssl_->sendPlain(data, length) == length;
    case READY:
        if (ssl_->send(data, length))
            return true;
        // From here on sends are refused without reaching ssl_, until onResumed moves the phase
        // back to READY.
        phase_.moveTo(HALTED);
        return false;
    case HANDSHAKING:
    case HALTED:
        break;
    }
    return false;
}

void MySslConnection::reportCongestion()
{
    if (listener_)
        listener_->connIsCongested();
    else
        VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "sendToConn", name_,
                  "ERROR: CONNECTION IS CONGESTED, BUT HAVE NO LISTENER TO INFORM");
}

void MySslConnection::onInput(SslConnection*, char* data, int length)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "onInput", name_, InputTrace::describe(data, length));
    if (listener_)
        listener_->receiveFromConn(data, length); // last: the listener may delete this connection
}

void MySslConnection::onHandshakeReady(SslConnection*)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onHandshakeReady", name_, "Handshake ok");
    phase_.moveTo(READY);
    ssl_->stop(); // the next layer starts reading when it is ready
    // A handshake that ended inside run is held, and handshake_ calls announceHandshakeDone later.
    // By then the phase is already READY and input is paused.
    if (!handshake_.holdsDone())
        announceHandshakeDone();
}

void MySslConnection::announceHandshakeDone()
{
    // A waiting connector comes first. The pointer is cleared before the call because the receiver
    // owns the connection from then on and may delete it inside connIsUp.
    if (connectorListener_) {
        TunnelConnectorListener* receiver = connectorListener_;
        connectorListener_ = nullptr;
        receiver->connIsUp(this); // last: handed over
        return;
    }
    if (handshakeListener_) {
        HandshakeListener* waiting = handshakeListener_;
        handshakeListener_ = nullptr;
        waiting->handshakeOk(); // last
    }
}

void MySslConnection::onResumed(SslConnection*)
{
    // The phase has to be READY before the listener is told: a listener such as MessageClient
    // writes its backlog from inside connIsReady, and in HALTED that write would be refused.
    phase_.moveTo(READY);
    if (listener_)
        listener_->connIsReady();
}

void MySslConnection::onConnectionLost(SslConnection*, std::string reason)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onConnectionLost", name_, "Handshake failed " + reason);
    // rfind with position 0 matches only at the start of the text, so a reason may carry details
    // after the marker, while the marker further in does not count.
    const bool refused = reason.rfind(SslConnection::CERTIFICATE_REJECTED, 0) == 0 ||
                         reason.rfind(SslConnection::HANDSHAKE_REFUSED, 0) == 0;
    // Kept in a member because the report may be held and made later, when the reason is gone.
    lossError_ = refused ? ConnectError::SSL_CONN_FAILED : ConnectError::TCP_LOST;
    if (!handshake_.holdsLoss())
        reportLoss();
}

void MySslConnection::reportLoss()
{
    // A waiting handshake listener gets no handshakeFailed for a loss; the news goes to listener_,
    // or to the connector if no listener is set.
    handshakeListener_ = nullptr;
    if (listener_) {
        listener_->connIsDown(lossError_); // last
    } else if (connectorListener_) {
        // Never handed over: a failed handshake, or a loss before the user took it.
        TunnelConnectorListener* receiver = connectorListener_;
        connectorListener_ = nullptr;
        receiver->connIsDown(lossError_); // last
    } else {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "onConnectionLost", name_, "ERROR: HAVE NO LISTENER");
    }
}
