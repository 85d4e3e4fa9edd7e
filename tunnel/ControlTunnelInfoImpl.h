/*
 * Keeps the last copied status values and hands them out through plain getters, so reading a
 * snapshot never touches the tunnel or its handler.
 */
#pragma once

#include "tunnel/ControlTunnelInfo.h"

class TunnelParam;

// The control tunnel's status snapshot, refilled from the handler's current record.
class ControlTunnelInfoImpl : public ControlTunnelInfo {
public:
    ControlTunnelInfoImpl() = default;
    void setParam(const TunnelParam* param, int localPort, bool hasUsers);
    // Call it after setParam(), which writes the same field.
    void setConnectStatusCode(int code) { connectStatusCode_ = code; }
    std::string getZrvAddress() override { return zrvAddress_; }
    int getLocalTunnelPort() override { return localTunnelPort_; }
    int getTunnelConnectStatusCode() override { return connectStatusCode_; }
    // Never filled.
    ConnectError* getConnectError() override { return connectError_; }
    std::string getSipAddress() override { return sipAddress_; }
    // Never filled.
    bool getTcpNoDelay() override { return tcpNoDelay_; }
    std::string getServerVersionId() override { return serverVersionId_; }
    bool hasUsers() override { return hasUsers_; }

private:
    std::string zrvAddress_;
    int localTunnelPort_ = 0;
    // 20 means connecting, so a snapshot that was never filled reads as connecting, with port 0
    // and an empty address.
    int connectStatusCode_ = 20;
    // Stays null, so users of getConnectError() must allow for that.
    ConnectError* connectError_ = nullptr;
    std::string sipAddress_;
    bool tcpNoDelay_ = false;
    std::string serverVersionId_;
    bool hasUsers_ = false;
};
