#pragma once

#include "net/InetAddr.h"

#include <string>

class Reactor;
class TcpConnectListener;
class TcpConnectionImplementation;

// Makes one outgoing TCP connection with a time-out. Created with new; after onConnect it is
// deleted for the user, after onConnectFailed (or a false open) the user deletes it.
class TcpConnector {
public:
    // Null reactor: the process default.
    TcpConnector(TcpConnectListener* listener, std::string id, Reactor* reactor = nullptr);
    virtual ~TcpConnector();
    TcpConnector(const TcpConnector&) = delete;
    TcpConnector& operator=(const TcpConnector&) = delete;

    virtual void setListener(TcpConnectListener* listener);
    // False: the connect could not even start and nothing will be reported. A send buffer
    // size of 0 or less means the process default; a time-out below 1 s waits 1 s.
    virtual bool open(const InetAddr& address, int sendBufferSize, bool tos, int timeoutSeconds);
    virtual bool close();
    virtual int getLocalPort();
    virtual InetAddr getRemoteAddr();

private:
    friend class TcpConnectionImplementation;
    // The completed connection has taken the implementation over.
    void release() { impl_ = nullptr; }

    TcpConnectionImplementation* impl_;
};
