#pragma once

#include "tunnel/base/AuthenticatorListener.h"
#include "tunnel/base/AuthenticatorSender.h"
#include "tunnel/base/ClientBase.h"
#include "tunnel/base/HandshakeListener.h"
#include "tunnel/base/HeaderSecretMask.h"
#include "tunnel/base/TcpParserListener.h"
#include "tunnel/base/TcpParserSender.h"

// The proxy phase: the CONNECT to the tunnel server with the proxy's authentication, then the
// TLS handshake inside the proxy's tunnel when the attempt uses TLS (at once on plain TCP).
// When the proxy wants a new TCP connection the layer stays and gets it (setConnection).
class HttpProxyClient : public ClientBase,
                        public TcpParserListener,
                        public TcpParserSender,
                        public AuthenticatorListener,
                        public AuthenticatorSender,
                        public HandshakeListener {
public:
    // serverHost, serverPort: the tunnel server the CONNECT names, not the proxy.
    HttpProxyClient(ConnectionControl* control, TunnelConnection* connection, const std::string& serverHost,
                    int serverPort, bool useSsl);
    ~HttpProxyClient() override;

    void begin() override;
    std::string toString() const override { return "HttpProxyClient"; }
    void setConnection(TunnelConnection* connection) override;
    void start() override;

    // lengthBytesSet false: through the parser first.
    bool sendToConn(const char* data, int length, bool lengthBytesSet) override;
    void receiveFromConn(char* data, int length) override;
    // One whole proxy reply.
    void receive(char* frame, int length) override;
    bool send(const char* data, int length) override;

    void authOk(std::string scheme) override;
    void authError(ConnectError* error) override;
    void reconnectTcp() override;
    void handshakeOk() override;
    void handshakeFailed() override;

private:
    void traceSending(const char* data, int length) const;

    // The proxy's replies as they may be traced; a new stream starts a new one.
    HeaderSecretMask inboundMask_;
};
