#pragma once

#include "tunnel/base/AuthenticatorListener.h"
#include "tunnel/base/AuthenticatorSender.h"
#include "tunnel/base/ClientBase.h"
#include "tunnel/base/TcpParserListener.h"
#include "tunnel/base/TcpParserSender.h"

// The login phase of the control tunnel: the login messages travel in byte frames.
class ZrvClient : public ClientBase,
                  public TcpParserListener,
                  public TcpParserSender,
                  public AuthenticatorListener,
                  public AuthenticatorSender {
public:
    ZrvClient(ConnectionControl* control, TunnelConnection* connection);
    ~ZrvClient() override;

    void begin() override;
    std::string toString() const override { return "ZrvClient"; }
    void start() override;

    // lengthBytesSet false: through the parser first.
    bool sendToConn(const char* data, int length, bool lengthBytesSet) override;
    void receiveFromConn(char* data, int length) override;
    // One login message.
    void receive(char* frame, int length) override;
    bool send(const char* data, int length) override;

    void authOk(std::string scheme) override;
    void authError(ConnectError* error) override;
    // The login never asks for one.
    void reconnectTcp() override;
};
