#pragma once

#include <string>

class ConnectError;

// The control tunnel's status snapshot. The tunnel owns it and refills it on every
// getTunnelInfo(): read it at once and keep no pointer.
class ControlTunnelInfo {
public:
    virtual ~ControlTunnelInfo() = default;
    // Server address ":" port of the current attempt.
    virtual std::string getZrvAddress() = 0;
    // 0 without a connection.
    virtual int getLocalTunnelPort() = 0;
    // 20 connecting, 30 connected, 40 failed.
    virtual int getTunnelConnectStatusCode() = 0;
    virtual ConnectError* getConnectError() = 0;
    virtual std::string getSipAddress() = 0;
    virtual bool getTcpNoDelay() = 0;
    virtual std::string getServerVersionId() = 0;
    virtual bool hasUsers() = 0;
};
