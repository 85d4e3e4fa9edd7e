#pragma once

#include "net/TcpConnectListener.h"
#include "net/TcpConnectionListener.h"
#include "proxy/ChunkedDecoder.h"
#include "proxy/HttpGetter.h"
#include "proxy/HttpGetterConnection.h"
#include "proxy/HttpParserCallback.h"
#include "proxy/HttpResponseHead.h"
#include "proxy/HttpResponseParser.h"
#include "proxy/HttpUrl.h"
#include "util/StateMachine.h"
#include "util/TimeoutListener.h"
#include "util/Timer.h"

#include <optional>
#include <string>

class HttpContentListener;

// The first getter: a minimal HTTP/1.1 GET whose response is read by its status, headers and
// body framing (Content-Length, chunked, or up to the server's close). Owned by the PacMan that
// created it; engine thread only.
class HttpGetterEss : public HttpGetter,
                      public TcpConnectionListener,
                      public TcpConnectListener,
                      public HttpParserCallback,
                      private TimeoutListener {
public:
    static const char* const CLASSNAME;
    // Once connected, the whole answer must have come within this.
    static constexpr int TRANSFER_TIMEOUT_SECONDS = CONNECT_TIMEOUT_SECONDS;

    enum State { CREATED = 0, CONNECTING = 1, READING = 2, DONE = 3 };
    static const char* stateName(State s);

    HttpGetterEss(const HttpUrl& url, HttpContentListener* listener);
    ~HttpGetterEss() override;
    HttpGetterEss(const HttpGetterEss&) = delete;
    HttpGetterEss& operator=(const HttpGetterEss&) = delete;

    bool get() override;
    // The Content-Length value; 0 until one has come.
    unsigned long getContentLength() const { return head_.contentLength().value_or(0); }
    // Ends the fetch without a report.
    void abort();

    void onInput(TcpConnection* connection, char* data, int length) override;
    void onResumed(TcpConnection* connection) override;
    void onConnectionLost(TcpConnection* connection) override;
    void onConnect(TcpConnection* connection) override;
    void onConnectFailed(TcpConnector* connector) override;

    void firstLine(std::string line) override;
    void parsedLine(std::string name, std::string value) override;
    void parsedLine(std::string line) override;
    void gotContent(char* data, unsigned long length) override;

private:
    void onTimeout(const void* arg) override;

    void contentByLength(char* data, unsigned long length);
    void contentChunked(const char* data, unsigned long length);
    void deliver(const char* data, unsigned long length, bool complete);
    // Ends the fetch: no more input, no more reports.
    bool finish();
    void fail(const std::string& reason);
    void reject(int code, const std::string& text);

    HttpUrl url_;
    HttpContentListener* listener_;
    HttpResponseHead head_;
    unsigned long received_ = 0;
    unsigned long delivered_ = 0;
    unsigned long headerBytes_ = 0;
    bool bodyStarted_ = false;
    std::optional<ChunkedDecoder> chunks_;
    HttpGetterConnection connection_;
    HttpResponseParser parser_;
    Timer transferTimer_;
    StateMachine<State> state_;
};
