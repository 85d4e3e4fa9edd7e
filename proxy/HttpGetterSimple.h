#pragma once

#include "net/TcpConnectListener.h"
#include "net/TcpConnectionListener.h"
#include "proxy/HttpGetter.h"
#include "proxy/HttpUrl.h"
#include "util/TimeoutListener.h"

class HttpContentListener;

// The fallback getter: a browser-like GET whose answer is collected until the server has been
// silent for a second or has closed. Owned by the PacMan that created it; engine thread only.
class HttpGetterSimple : public HttpGetter,
                         public TcpConnectionListener,
                         public TcpConnectListener,
                         public TimeoutListener {
public:
    static const char* const CLASSNAME;

    HttpGetterSimple(const HttpUrl& url, HttpContentListener* listener);
    ~HttpGetterSimple() override;
    HttpGetterSimple(const HttpGetterSimple&) = delete;
    HttpGetterSimple& operator=(const HttpGetterSimple&) = delete;

    bool get() override;
};
