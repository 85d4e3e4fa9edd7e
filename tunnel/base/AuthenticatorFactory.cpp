#include "tunnel/base/AuthenticatorFactory.h"

#include "tunnel/base/ProxyAuthenticator.h"
#include "tunnel/base/ProxyCredentials.h"
#include "tunnel/base/TunnelConfig.h"
#include "tunnel/base/ZrvAuthenticator.h"

// The CONNECT is the same with or without TLS above it, so useSsl does not count here. The
// credentials are read once, for the whole attempt.
std::unique_ptr<Authenticator> AuthenticatorFactory::createHttpProxyAuthenticator(std::string zrvHost, int zrvPort,
                                                                                  bool /*useSsl*/)
{
    return std::make_unique<ProxyAuthenticator>(std::move(zrvHost), zrvPort,
                                                ProxyCredentials::fromSettings(*TunnelConfig::ifc()));
}

std::unique_ptr<Authenticator> AuthenticatorFactory::createZrvAuthenticator()
{
    return std::make_unique<ZrvAuthenticator>();
}
