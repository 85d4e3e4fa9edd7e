/*
 * Adapts a plain TcpConnection to the tunnel layers, so that they can use it in the same way as a
 * TLS one. Sends go straight down to tcp_, and its input, resume and loss events go up to
 * listener_, or are dropped while there is none. A refused send is reported as congestion, which
 * ends with onResumed. A null tcp_ marks the connection as closed.
 */
#include "tunnel/base/MyTcpConnection.h"

#include "net/TcpConnection.h"
#include "sdk/core/ConnectError.h"
#include "tunnel/base/HandshakeListener.h"
#include "tunnel/base/InputTrace.h"
#include "tunnel/base/TunnelConnectionListener.h"
#include "util/NumberFormat.h"
#include "util/TraceFunctor.h"

namespace {
const char* const CLASSNAME = "NetConn.MyTcpConnection";
} // namespace

MyTcpConnection::MyTcpConnection(std::string name, std::unique_ptr<TcpConnection> tcp, int localPort)
    : name_(std::move(name)),
      tcp_(std::move(tcp)),
      localPort_(localPort)
{
}

MyTcpConnection::~MyTcpConnection()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "~MyTcpConnection", name_,
              "Deleting connection at " + n2s(static_cast<const void*>(tcp_.get())));
}

void MyTcpConnection::setListener(TunnelConnectionListener* listener)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "setListener", name_, "Set listener");
    listener_ = listener;
    // The constructor does not register with tcp_, so this call is what connects its events to
    // this object. Setting a null listener keeps the registration, and the event methods then pass
    // nothing on.
    if (tcp_)
        tcp_->setListener(this);
}

void MyTcpConnection::start()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "start", name_, "Starting");
    if (tcp_)
        tcp_->start();
}

void MyTcpConnection::stop()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "stop", name_, "Stopping");
    if (tcp_)
        tcp_->stop();
}

void MyTcpConnection::close()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "close", name_,
              "Closing connection at " + n2s(static_cast<const void*>(tcp_.get())));
    // Cleared first, so that an event raised while tcp_ is being destroyed would find no listener.
    listener_ = nullptr;
    tcp_.reset();
}

int MyTcpConnection::getLocalPort()
{
    // Gives 0 once closed, as MySslConnection does.
    return tcp_ ? localPort_ : 0;
}

void MyTcpConnection::startHandshake(HandshakeListener* listener)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "startHandshake", name_, "No handshake in plain tcp");
    // The answer comes from inside this call, so the caller must be ready for handshakeOk before
    // it asks.
    listener->handshakeOk();
}

bool MyTcpConnection::sendToConn(const char* data, int length, bool)
{
    if (!tcp_) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "sendToConn", name_, "ERROR: HAVE NO CONNECTION, IS IT CLOSED?");
        return false;
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "sendToConn", name_, "Sending " + n2s(length) + " bytes ");
    // Congestion is not remembered here: a further send is offered to tcp_ again, where
    // MySslConnection would refuse it by its phase.
    if (tcp_->send(data, length))
        return true;
    reportCongestion();
    return false;
}

void MyTcpConnection::reportCongestion()
{
    if (!listener_) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "sendToConn", name_,
                  "ERROR: CONNECTION IS CONGESTED, BUT HAVE NO LISTENER TO INFORM");
        // With no listener the sender learns of the refusal from the false result alone.
        return;
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "sendToConn", name_, "Congestion in tunnel");
    // This runs before sendToConn returns, so a listener that notes the congestion, as
    // MessageClient does, has done so by the time its write gives false.
    listener_->connIsCongested();
}

void MyTcpConnection::onInput(TcpConnection*, char* data, int length)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "onInput", name_, InputTrace::describe(data, length));
    if (listener_)
        listener_->receiveFromConn(data, length); // last: the listener may delete this connection
}

void MyTcpConnection::onResumed(TcpConnection*)
{
    if (listener_)
        listener_->connIsReady();
}

void MyTcpConnection::onConnectionLost(TcpConnection*)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onConnectionLost", name_, "Connection lost");
    // tcp_ stays in place after a loss, and getLocalPort keeps giving the port until close is
    // called. Nothing may be added after this call that uses members, as the listener may delete
    // this connection.
    if (listener_)
        listener_->connIsDown(ConnectError::TCP_LOST);
}
