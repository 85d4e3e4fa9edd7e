#pragma once

#include "tunnel/base/Authenticator.h"
#include "tunnel/base/TcpParser.h"
#include "tunnel/base/TcpParserErrorListener.h"
#include "tunnel/base/TunnelConnection.h"
#include "tunnel/base/TunnelConnectionListener.h"
#include "tunnel/base/TunnelSender.h"

#include <memory>
#include <string>

class ConnectionControl;

// A framing parser is released with close(), never deleted: it may still be delivering.
struct TcpParserRelease {
    void operator()(TcpParser* parser) const { parser->close(); }
};
using TcpParserPtr = std::unique_ptr<TcpParser, TcpParserRelease>;

// One phase of a connect attempt sitting on the raw connection as its listener: the proxy
// CONNECT, the login, the media hello, or the established tunnel. Only one layer exists at a
// time; the attempt owns it and swaps it at the end of a phase. A layer never owns the raw
// connection; it owns its parser and its authenticator. Every report a layer makes to its
// control is its last action: the attempt may delete the layer, its parser and its
// authenticator inside it. Engine thread only.
class ClientBase : public TunnelConnection,
                   public TunnelSender,
                   public TunnelConnectionListener,
                   public TcpParserErrorListener {
public:
    ~ClientBase() override;
    ClientBase(const ClientBase&) = delete;
    ClientBase& operator=(const ClientBase&) = delete;

    // The work of the phase that may report: run by the attempt once it holds the layer, and
    // never from a constructor, so that a report cannot reach an attempt that is still building
    // the layer.
    virtual void begin() = 0;
    virtual std::string toString() const = 0;
    // A new raw connection to the same peer; the layer registers itself as its listener.
    virtual void setConnection(TunnelConnection* connection);
    const std::string& getAuthScheme() const { return authScheme_; }

    void setListener(TunnelConnectionListener* listener) override;
    void start() override;
    void stop() override;
    void close() override;
    int getLocalPort() override;
    TunnelSender* getSender() override;
    TcpConnection* getTcp() override;
    SslConnection* getSsl() override;
    void startHandshake(HandshakeListener* listener) override;

    bool sendToConn(const char* data, int length, bool lengthBytesSet) override;

    // To the listener once there is one, else to the control.
    void connIsDown(ConnectError* error) override;
    void connIsCongested() override;
    void connIsReady() override;

    // The parser cannot frame the stream any more: nothing more is read, and the loss is
    // reported as TCP_LOST.
    void framingFailed(const std::string& reason) override;

protected:
    // sendsItself: getSender gives the layer (which frames), else the raw connection's sender.
    ClientBase(ConnectionControl* control, TunnelConnection* connection, std::string name, bool sendsItself);

    // Takes the parser's frames and encoded bytes through this layer.
    template <class Layer>
    void attachParser(TcpParser* parser, Layer* layer)
    {
        parser->setLogId(name_);
        parser->setListener(layer);
        parser->setSender(layer);
        parser_.reset(parser);
    }
    void attachAuthenticator(std::unique_ptr<Authenticator> authenticator, AuthenticatorListener* listener,
                             AuthenticatorSender* sender);
    // Reading stops and the loss goes up as TCP_LOST.
    void streamBroken();
    // Before a layer's last report: reading stops and the parser is closed, so that nothing
    // left of the stream, not even the rest of the chunk being delivered, reaches the layer.
    void stopDelivery();
    // Through the parser while the layer still has one; nothing once it is closed.
    void parseIncoming(char* data, int length);
    bool frameOutgoing(const char* data, int length);
    // Hands framed bytes to the raw connection's current sender.
    bool writeToConnection(const char* data, int length);
    // How the layers trace bytes.
    static std::string hexDump(const std::string& bytes);

    const std::string name_;
    ConnectionControl* control_;
    TunnelConnection* connection_;
    std::unique_ptr<Authenticator> authenticator_;
    TcpParserPtr parser_;
    TunnelConnectionListener* listener_ = nullptr;
    std::string authScheme_;

private:
    const bool sendsItself_;
};
