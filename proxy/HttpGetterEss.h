#pragma once

#include "net/TcpConnectListener.h"
#include "net/TcpConnectionListener.h"
#include "proxy/HttpGetter.h"
#include "proxy/HttpParserCallback.h"
#include "proxy/HttpUrl.h"

class HttpContentListener;

// The first getter: a minimal HTTP/1.1 GET whose response is read by its status, headers and
// body length. Owned by the PacMan that created it; engine thread only.
class HttpGetterEss : public HttpGetter,
                      public TcpConnectionListener,
                      public TcpConnectListener,
                      public HttpParserCallback {
public:
    static const char* const CLASSNAME;

    HttpGetterEss(const HttpUrl& url, HttpContentListener* listener);
    ~HttpGetterEss() override;
    HttpGetterEss(const HttpGetterEss&) = delete;
    HttpGetterEss& operator=(const HttpGetterEss&) = delete;

    bool get() override;
};
