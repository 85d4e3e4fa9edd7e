#pragma once

#include <memory>
#include <string>

class Authenticator;

// Makes the authenticator of a tunnel-client layer; the layer owns it.
class AuthenticatorFactory {
public:
    // The HTTP proxy CONNECT to the tunnel server at zrvHost:zrvPort.
    static std::unique_ptr<Authenticator> createHttpProxyAuthenticator(std::string zrvHost, int zrvPort, bool useSsl);
    // The login to the tunnel server.
    static std::unique_ptr<Authenticator> createZrvAuthenticator();
};
