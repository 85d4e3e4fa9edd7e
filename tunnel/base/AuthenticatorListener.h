#pragma once

#include <string>

class ConnectError;

// The outcome of an authentication exchange. Each report is the authenticator's last action in
// that call: the receiver may delete the authenticator from inside it.
class AuthenticatorListener {
public:
    virtual ~AuthenticatorListener() = default;
    // scheme: the name of the scheme that succeeded ("NONE", "BASIC", …; empty for the login).
    virtual void authOk(std::string scheme) = 0;
    virtual void authError(ConnectError* error) = 0;
    // Make a new TCP connection to the same peer, then start() this authenticator again.
    virtual void reconnectTcp() = 0;
};
