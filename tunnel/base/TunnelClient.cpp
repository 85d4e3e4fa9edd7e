/*
 * Forwards to TunnelClientImpl, whose constructor already starts connecting, so that users of the
 * header need none of the layer classes.
 */
#include "tunnel/base/TunnelClient.h"

#include "tunnel/base/TunnelClientImpl.h"

TunnelClient::TunnelClient(std::string name, TunnelConnectorListener* listener, TunnelParam* param)
    : impl(std::make_unique<TunnelClientImpl>(std::move(name), listener, param))
{
}

TunnelClient::~TunnelClient() = default;

void TunnelClient::close()
{
    if (impl)
        impl->close();
}

std::string TunnelClient::getProxyAuthScheme() const
{
    return impl ? impl->getProxyAuthScheme() : std::string();
}
