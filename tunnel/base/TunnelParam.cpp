/*
 * Copies the shared connect record, renders it as text and counts its holders. The count is a
 * plain int without locking; refParam raises it, derefParam lowers it and deletes the record at
 * zero.
 */
#include "tunnel/base/TunnelParam.h"

#include <cassert>

// connectError is copied as a pointer, so both records name one object, which the destructor does
// not free. A new field must be added here too, or copies keep its default.
TunnelParam::TunnelParam(const TunnelParam* other)
    : controlTunnel(other->controlTunnel),
      serverAddress(other->serverAddress),
      serverPort(other->serverPort),
      httpProxyAddress(other->httpProxyAddress),
      httpProxyPort(other->httpProxyPort),
      legId(other->legId),
      challenge(other->challenge),
      proxyAuthScheme(other->proxyAuthScheme),
      useSsl(other->useSsl),
      sendBufferSize(other->sendBufferSize),
      name(other->name),
      localPort(other->localPort),
      tunnelConnectStatusCode(other->tunnelConnectStatusCode),
      connectError(other->connectError),
      sipAddress(other->sipAddress),
      tcpNoDelay(other->tcpNoDelay),
      maxConnectTime(other->maxConnectTime),
      serverVersionId(other->serverVersionId),
      encryptionMode(other->encryptionMode)
{
}

TunnelParam::~TunnelParam()
{
    assert(refcnt == 0);
}

bool TunnelParam::isProxiedConnection() const
{
    return httpProxyPort >= 1 && !httpProxyAddress.empty();
}

std::string TunnelParam::toString() const
{
    return "ZRV at " + serverAddress + ":" + std::to_string(serverPort) + " HTTP-PRX at " + httpProxyAddress + ":" +
           std::to_string(httpProxyPort) + ", max tcp-wait is " + std::to_string(maxConnectTime);
}

TunnelParam* refParam(TunnelParam* par)
{
    assert(par);
    ++par->refcnt;
    return par;
}

void derefParam(TunnelParam*& par)
{
    assert(par);
    assert(par->refcnt > 0);
    // After one refParam the count is 2: the first release leaves 1 and par still set, the second
    // deletes and nulls.
    if (--par->refcnt == 0) {
        delete par;
        par = nullptr;
    }
}
