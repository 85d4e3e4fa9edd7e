#pragma once

#include "util/NextPass.h"

#include <functional>
#include <memory>
#include <string>

class HttpUrl;
class TcpConnectListener;
class TcpConnection;
class TcpConnectionListener;
class TcpConnector;

// The TCP side of one getter: finding the server's address, the connect attempt and the open
// connection, on the process default reactor. The getter is the listener of both.
class HttpGetterConnection {
public:
    // `startFailed` hears from the reactor's next pass why an attempt could not start.
    HttpGetterConnection(TcpConnectListener* connectListener, std::function<void(const std::string&)> startFailed);
    ~HttpGetterConnection();
    HttpGetterConnection(const HttpGetterConnection&) = delete;
    HttpGetterConnection& operator=(const HttpGetterConnection&) = delete;

    // Looks the host up (blocking) and starts the attempt. False when that cannot start: a name
    // that does not resolve, a port out of range, or a connector that refuses to open (reported
    // as `openRefused`).
    bool open(const HttpUrl& url, const std::string& openRefused);
    // The attempt succeeded: keeps the connection, reads from it and sends the request.
    void connected(TcpConnection* connection, TcpConnectionListener* listener, const std::string& request);
    // The attempt failed: lets the connector go.
    void connectFailed();
    // Ends the connection and a pending attempt; allowed inside the connection's callbacks.
    void close();
    bool isOpen() const { return connection_ != nullptr; }

private:
    bool refuse(const std::string& reason);

    TcpConnectListener* connectListener_;
    std::function<void(const std::string&)> startFailed_;
    std::unique_ptr<TcpConnector> connector_;
    std::unique_ptr<TcpConnection> connection_;
    std::string startFailure_;
    NextPass startFailureReport_;
};
