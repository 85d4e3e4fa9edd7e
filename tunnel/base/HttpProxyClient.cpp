/*
 * Connects an authenticator to the proxy connection until the proxy lets the tunnel through.
 * Incoming chunks are masked for the trace, then parsed, and each complete reply goes to the
 * authenticator; its requests go out through frameOutgoing() or, when already framed, straight to
 * the connection. The authenticator ends the exchange with authOk(), which leads to the handshake
 * and then to control_, with authError(), or with reconnectTcp(), after which setConnection() runs
 * begin() again on the new connection. Traces of message content use masked copies, while the
 * parser and the connection get the real bytes.
 */
#include "tunnel/base/HttpProxyClient.h"

#include "sdk/core/ConnectError.h"
#include "tunnel/base/AuthenticatorFactory.h"
#include "tunnel/base/ConnectionControl.h"
#include "tunnel/base/TcpParserFactory.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/TraceFunctor.h"

namespace {
const char* const CLASSNAME = "TunnelClient.HttpProxyClient";

// A whole message as it may be traced.
std::string shown(const char* data, int length)
{
    // Works with a fresh mask on each call, so it needs a whole message: a header cut over two
    // calls would not be recognized in the second. Chunks from the connection go through
    // inboundMask_ instead.
    return HeaderSecretMask::maskText(std::string(data, static_cast<size_t>(length)));
}
} // namespace

HttpProxyClient::HttpProxyClient(ConnectionControl* control, TunnelConnection* connection,
                                 const std::string& serverHost, int serverPort, bool useSsl)
    : ClientBase(control, connection, "control", true)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "HttpProxyClient", name_, "Creating client");
    attachParser(TcpParserFactory::createHttpParser(), this);
    attachAuthenticator(AuthenticatorFactory::createHttpProxyAuthenticator(serverHost, serverPort, useSsl), this, this);
}

HttpProxyClient::~HttpProxyClient()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "~HttpProxyClient", name_, "Deleting");
}

void HttpProxyClient::begin()
{
    // The connection is started before the authenticator, so that it is already running when the
    // authenticator begins its exchange.
    connection_->start();
    authenticator_->start();
}

void HttpProxyClient::start()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "start", name_, "Starting");
    begin();
}

void HttpProxyClient::setConnection(TunnelConnection* connection)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "setConnection", name_, "Tcp is up again");
    ClientBase::setConnection(connection);
    // The authenticator is kept from the old connection and only started again; the parser and the
    // mask were replaced in reconnectTcp().
    begin();
}

bool HttpProxyClient::send(const char* data, int length)
{
    return frameOutgoing(data, length);
}

bool HttpProxyClient::sendToConn(const char* data, int length, bool lengthBytesSet)
{
    if (!lengthBytesSet)
        return frameOutgoing(data, length);
    // Asked first because masking and dumping the request is work that is wasted when the trace is
    // off.
    if (TraceFunctor<TraceWrapper>::isOn(TGroup::TUNNEL, TLevel::INFO))
        traceSending(data, length);
    return writeToConnection(data, length);
}

void HttpProxyClient::traceSending(const char* data, int length) const
{
    // Both the text and the hex dump below are made from this masked copy; the length traced is
    // that of the real message, which may differ from the copy's.
    const std::string request = shown(data, length);
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "sendToConn", name_, "Sending " + n2s(length) + " bytes to tcp");
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "sendToConn", name_, "Sending " + StringUtil::toPrintString(request));
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "sendToConn", name_, "Still sending " + n2s(length) + " bytes to tcp");
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "sendToConn", name_, "Sending\n\n" + hexDump(request) + "\n");
}

void HttpProxyClient::receiveFromConn(char* data, int length)
{
    // Masked whether traced or not, so that the mask knows where in the stream it is.
    const std::string chunk = inboundMask_.mask(data, length);
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "receiveFromConn", name_,
              "Received " + n2s(length) + " bytes from tcp \n\n" + hexDump(chunk) + "\n");
    parseIncoming(data, length);
}

void HttpProxyClient::receive(char* frame, int length)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "receive", name_,
              "Receive from parser " + StringUtil::toPrintString(shown(frame, length)));
    authenticator_->receive(frame, length);
}

void HttpProxyClient::authOk(std::string scheme)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "authOk", name_, "Authenticated successfully in http-proxy with " + scheme);
    authScheme_ = scheme;
    // Replies end here: what follows a 2xx answer belongs to the tunnel, so delivery is stopped
    // before the handshake can bring in more bytes.
    stopDelivery();
    // Plain TCP answers at once; TLS runs its handshake with the tunnel server now.
    connection_->startHandshake(this);
}

void HttpProxyClient::handshakeOk()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "handshakeOk", name_, "SSL handshake ok");
    // The connection is stopped before control_ hears of the result, on success and on failure
    // alike.
    connection_->stop();
    control_->authOkInProxy(true);
}

// Covers only a handshake that could not start; one that breaks later is reported as a lost
// connection and does not come through here.
void HttpProxyClient::handshakeFailed()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "handshakeFailed", name_, "SSL handshake failed");
    connection_->stop();
    control_->authErrorInProxy(ConnectError::SSL_CONN_FAILED);
}

void HttpProxyClient::authError(ConnectError* error)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "authError", name_,
              "Authentication failed in http-proxy, " + error->toString());
    stopDelivery();
    control_->authErrorInProxy(error);
}

void HttpProxyClient::reconnectTcp()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "reconnectTcp", name_, "Authenticator ask for reconnect of tcp");
    // The new connection is a new byte stream: nothing of the old one may be read as the start
    // of the next reply, and the old parser delivers nothing more.
    attachParser(TcpParserFactory::createHttpParser(), this);
    inboundMask_ = HeaderSecretMask();
    // Asked last, because setConnection() begins at once on the new connection and needs the new
    // parser and mask in place.
    control_->authReconnectTcp();
}
