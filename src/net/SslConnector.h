#pragma once

#include "net/EncryptionMode.h"

#include <string>

class InetAddr;
class Reactor;
class SslConnectListener;
class SslConnectionImplementation;

// Opens an outgoing TCP connection for its listener and hands it over as an SslConnection in
// its plain phase. The user deletes the connector after a failure; after a success it deletes
// itself right after onConnect has returned.
class SslConnector {
public:
    // Null reactor: the process default.
    SslConnector(SslConnectListener* listener, std::string id, Reactor* reactor);
    virtual ~SslConnector();
    SslConnector(const SslConnector&) = delete;
    SslConnector& operator=(const SslConnector&) = delete;

    void setListener(SslConnectListener* listener);
    // True: the result will come through the listener (or the connector was already open).
    // False: the connect failed at once; the listener will not be called.
    bool open(const InetAddr& address, EncryptionMode mode, int sndBufSize, bool tos, int timeoutSeconds);
    // Closes the connection being set up; no listener is called.
    void close();
    int getLocalPort();

    // Called by the implementation after a successful connect: lets go of it and deletes this.
    void destroy();

private:
    SslConnectionImplementation* impl_;
};
