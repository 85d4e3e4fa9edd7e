#pragma once

#include "proxy/ProxyInfo.h"

#include <list>
#include <string>

// Receives the answer to one PacMan::getProxyForUri question: exactly one of the two calls,
// from a later pass of the reactor, never inside the question. The receiver may delete the
// PacMan inside either call.
class ProxyCallBack {
public:
    virtual ~ProxyCallBack() = default;
    // The proxies to try for the URL, in order; an empty list when the script named none.
    virtual void gotProxiesForUrl(std::string url, std::list<ProxyInfo> proxies) = 0;
    virtual void failedRetrievingProxies(std::string url, std::string reason) = 0;
};
