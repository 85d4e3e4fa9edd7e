#pragma once

#include <string>

class AuthenticatorListener;
class AuthenticatorSender;

// One authentication exchange on a connection that is already up: the HTTP proxy CONNECT or the
// login to the tunnel server. It does no I/O of its own: requests go out through the sender,
// replies come in whole through receive(). Owned by the layer that created it (through
// AuthenticatorFactory). Engine thread only.
class Authenticator {
public:
    virtual ~Authenticator() = default;
    virtual void setListener(AuthenticatorListener* listener) = 0;
    virtual void setSender(AuthenticatorSender* sender) = 0;
    // Sends the first (or, after reconnectTcp, the next) request.
    virtual void start() = 0;
    // One whole reply.
    virtual void receive(char* data, int length) = 0;

    // The texts of the tunnel-server login.
    static const std::string C1_CHALLENGE_REQ;
    static const std::string VD_IM_99;
    static const std::string VD_PN_99;
    static const std::string REJECT;
    static const std::string PROTOCOL_VERSION;
    static const std::string CRNL;
    static const std::string COLON;
};
