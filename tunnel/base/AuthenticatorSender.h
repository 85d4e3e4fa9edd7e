#pragma once

// Where an authenticator's messages go: the layer that frames them onto the connection.
class AuthenticatorSender {
public:
    virtual ~AuthenticatorSender() = default;
    virtual bool send(const char* data, int length) = 0;
};
