#pragma once

// A TCP byte stream from the engine to a remote host, set up through the tunnel server (or
// directly when the engine has no control tunnel). Made by TunnelMgr::createConnection; its
// owner closes and deletes it, also inside one of its listener's reports. Engine thread only.
class ExternalConnection {
public:
    virtual ~ExternalConnection() = default;
    virtual bool isConnected() = 0;
    // Starts the delivery of received bytes; false before the connection is up.
    virtual bool start() = 0;
    virtual bool stop() = 0;
    // No report reaches the listener afterwards; the object stays for its owner to delete.
    virtual void close() = 0;
    // False while not connected or congested.
    virtual bool send(const char* data, int length) = 0;
};
