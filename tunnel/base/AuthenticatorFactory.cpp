#include "tunnel/base/AuthenticatorFactory.h"

#include "tunnel/base/ProxyAuthenticator.h"
#include "tunnel/base/ZrvAuthenticator.h"

std::unique_ptr<Authenticator> AuthenticatorFactory::createHttpProxyAuthenticator(std::string zrvHost, int zrvPort,
                                                                                  bool useSsl)
{
    return std::make_unique<ProxyAuthenticator>(std::move(zrvHost), zrvPort, useSsl);
}

std::unique_ptr<Authenticator> AuthenticatorFactory::createZrvAuthenticator()
{
    return std::make_unique<ZrvAuthenticator>();
}
