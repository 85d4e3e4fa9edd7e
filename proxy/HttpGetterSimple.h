#pragma once

#include "net/TcpConnectListener.h"
#include "net/TcpConnectionListener.h"
#include "proxy/HttpGetter.h"
#include "proxy/HttpGetterConnection.h"
#include "proxy/HttpUrl.h"
#include "util/StateMachine.h"
#include "util/TimeoutListener.h"
#include "util/Timer.h"

#include <optional>
#include <string>

class HttpContentListener;
class HttpResponseHead;

// The fallback getter: a browser-like GET whose answer is collected until the server has been
// silent for a second or has closed, and then judged whole: status 200, the body after the
// header, de-chunked and inflated as the header says. Owned by the PacMan that created it;
// engine thread only.
class HttpGetterSimple : public HttpGetter,
                         public TcpConnectionListener,
                         public TcpConnectListener,
                         public TimeoutListener {
public:
    static const char* const CLASSNAME;
    // Raw bytes kept at the most: the largest script with room for a header and chunk framing.
    static constexpr unsigned long MAX_COLLECTED = MAX_SCRIPT_SIZE + MAX_HEADER_SIZE;

    enum State { CREATED = 0, CONNECTING = 1, COLLECTING = 2, JUDGED = 3 };
    static const char* stateName(State s);

    HttpGetterSimple(const HttpUrl& url, HttpContentListener* listener);
    ~HttpGetterSimple() override;
    HttpGetterSimple(const HttpGetterSimple&) = delete;
    HttpGetterSimple& operator=(const HttpGetterSimple&) = delete;

    bool get() override;

    void onInput(TcpConnection* connection, char* data, int length) override;
    void onResumed(TcpConnection* connection) override;
    void onConnectionLost(TcpConnection* connection) override;
    void onConnect(TcpConnection* connection) override;
    void onConnectFailed(TcpConnector* connector) override;
    void onTimeout(const void* arg) override;

private:
    void judge();
    // The script the body holds once its transfer and content encodings are undone; none,
    // with the reason, when it cannot be had.
    std::optional<std::string> decodedBody(const HttpResponseHead& head, std::string body, std::string& reason) const;
    // Each answers false, with the reason, when the body does not decode.
    bool undoChunking(std::string& body, std::string& reason) const;
    // Holds the body to its Content-Length; a shorter one is refused.
    bool cutToLength(const std::optional<unsigned long>& length, std::string& body, std::string& reason) const;
    bool undoEncoding(const std::string& encoding, std::string& body, std::string& reason) const;
    bool judged();
    void fail(const std::string& reason);

    HttpUrl url_;
    HttpContentListener* listener_;
    HttpGetterConnection connection_;
    Timer timer_;
    std::string received_;
    StateMachine<State> state_;
};
