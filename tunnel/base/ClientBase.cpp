/*
 * Provides the plumbing shared by the layers that sit on a raw connection. Calls from above are
 * forwarded to the connection, while reports from below go to the listener, with the control as
 * fallback for a loss only. Bytes pass through the parser in both directions until stopDelivery()
 * closes it. A broken stream first ends delivery and only then reports the loss, because that
 * report may delete the layer.
 */
#include "tunnel/base/ClientBase.h"

#include "sdk/core/ConnectError.h"
#include "tunnel/base/AuthenticatorListener.h"
#include "tunnel/base/AuthenticatorSender.h"
#include "tunnel/base/ConnectionControl.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/TraceFunctor.h"

namespace {
const char* const CLASSNAME = "ClientBase";
} // namespace

ClientBase::ClientBase(ConnectionControl* control, TunnelConnection* connection, std::string name, bool sendsItself)
    : name_(std::move(name)),
      control_(control),
      connection_(connection),
      sendsItself_(sendsItself)
{
    if (connection_ != nullptr)
        connection_->setListener(this);
}

ClientBase::~ClientBase()
{
    {
        // The destructor's line has a column of its own.
        const char* const CLASSNAME = "TunnelClient.ClientBase";
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "~ClientBase", name_, "Deleting");
    }
    authenticator_.reset();
    parser_.reset();
}

void ClientBase::attachAuthenticator(std::unique_ptr<Authenticator> authenticator, AuthenticatorListener* listener,
                                     AuthenticatorSender* sender)
{
    authenticator->setListener(listener);
    authenticator->setSender(sender);
    // Listener and sender are in place before the layer takes ownership; an authenticator held
    // earlier is deleted here.
    authenticator_ = std::move(authenticator);
}

void ClientBase::setListener(TunnelConnectionListener* listener)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "setListener", name_,
              "Listener at " + n2s(static_cast<const void*>(listener)));
    listener_ = listener;
    // Registers the layer again, so that reports keep passing through it and not straight to the
    // new listener.
    if (connection_ != nullptr)
        connection_->setListener(this);
}

void ClientBase::setConnection(TunnelConnection* connection)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "setConnection", name_,
              "Conn at " + n2s(static_cast<const void*>(connection)));
    // Unlike the constructor, this needs a non-null connection. The old one is neither stopped nor
    // told.
    connection_ = connection;
    connection_->setListener(this);
}

void ClientBase::start()
{
    if (connection_ != nullptr)
        connection_->start();
}

void ClientBase::stop()
{
    if (connection_ != nullptr)
        connection_->stop();
}

void ClientBase::close()
{
    if (connection_ != nullptr)
        connection_->close();
}

int ClientBase::getLocalPort()
{
    return connection_ != nullptr ? connection_->getLocalPort() : 0;
}

TunnelSender* ClientBase::getSender()
{
    // A layer that frames must stay in the path, or its callers' bytes would reach the connection
    // without a head.
    if (sendsItself_)
        return this;
    return connection_ != nullptr ? connection_->getSender() : nullptr;
}

TcpConnection* ClientBase::getTcp()
{
    if (connection_ == nullptr) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "getTcp", name_, "ERROR: HAVE NO CONNECTION");
        return nullptr;
    }
    return connection_->getTcp();
}

SslConnection* ClientBase::getSsl()
{
    if (connection_ == nullptr) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "getSsl", name_, "ERROR: HAVE NO CONNECTION");
        return nullptr;
    }
    return connection_->getSsl();
}

void ClientBase::startHandshake(HandshakeListener*)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "startHandshake", name_, "No handshake here");
}

bool ClientBase::sendToConn(const char* data, int length, bool lengthBytesSet)
{
    if (connection_ == nullptr)
        return false;
    // The sender is looked up for each send, so bytes follow a connection replaced by
    // setConnection().
    TunnelSender* sender = connection_->getSender();
    return sender != nullptr && sender->sendToConn(data, length, lengthBytesSet);
}

bool ClientBase::writeToConnection(const char* data, int length)
{
    // The qualified call bypasses a layer's own sendToConn(), which could frame the bytes a second
    // time; true says the length bytes are already there.
    return ClientBase::sendToConn(data, length, true);
}

void ClientBase::connIsDown(ConnectError* error)
{
    // The error is read before anything else and must not be null.
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsDown", name_, "Conn is down " + error->toString());
    if (listener_ != nullptr)
        listener_->connIsDown(error);
    else if (control_ != nullptr)
        control_->connIsDown(error);
}

void ClientBase::connIsCongested()
{
    // Without a listener this is dropped: the control has no congestion report to fall back on.
    if (listener_ != nullptr)
        listener_->connIsCongested();
}

void ClientBase::connIsReady()
{
    if (listener_ != nullptr)
        listener_->connIsReady();
}

void ClientBase::framingFailed(const std::string&)
{
    streamBroken();
}

void ClientBase::streamBroken()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "streamBroken", name_, "ERROR: Broken stream, stopping connection");
    stopDelivery();
    // Must stay last, since the receiver may delete this layer inside the call.
    connIsDown(ConnectError::TCP_LOST);
}

void ClientBase::stopDelivery()
{
    stop();
    // Runs the parser's close() and not delete, as this can be reached from inside one of its
    // deliveries. From here on parseIncoming() ignores data and frameOutgoing() returns false.
    parser_.reset();
}

void ClientBase::parseIncoming(char* data, int length)
{
    if (parser_)
        parser_->receive(data, length);
}

bool ClientBase::frameOutgoing(const char* data, int length)
{
    // The false flag tells the parser that the data has no length bytes yet.
    return parser_ && parser_->send(data, length, false);
}

std::string ClientBase::hexDump(const std::string& bytes)
{
    return StringUtil::toHexDump(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}
