#pragma once

#include "tunnel/ControlTunnel.h"
#include "tunnel/ControlTunnelInfo.h"

#include <string>
#include <vector>

namespace siptest {

// A control tunnel that is up and keeps the SIP text it is asked to send.
class FakeControlTunnel : public ControlTunnel, public ControlTunnelInfo {
public:
    struct Sent {
        std::string callId;
        std::string text;
    };

    explicit FakeControlTunnel(std::string sipAddress) : sipAddress_(std::move(sipAddress)) {}

    bool isConnected() override { return true; }
    void setSipListener(SipListener* listener) override { sipListener = listener; }
    void setSipListenerBinary(SipListenerBinary*) override {}
    bool sendSipMsg(std::string callId, std::string text) override
    {
        sent.push_back({std::move(callId), std::move(text)});
        return true;
    }
    bool sendSipMsg(char*, int) override { return false; }
    ControlTunnelInfo* getTunnelInfo() override { return this; }
    Registration* createRegistration(std::string) override { return nullptr; }
    void removeListener(ControlTunnelListener*) override { ++listenersRemoved; }

    std::string getZrvAddress() override { return "127.0.0.1:443"; }
    int getLocalTunnelPort() override { return 0; }
    int getTunnelConnectStatusCode() override { return 30; }
    ConnectError* getConnectError() override { return nullptr; }
    std::string getSipAddress() override { return sipAddress_; }
    bool getTcpNoDelay() override { return true; }
    std::string getServerVersionId() override { return "3.0.0-0001"; }
    bool hasUsers() override { return false; }

    SipListener* sipListener = nullptr;
    std::vector<Sent> sent;
    int listenersRemoved = 0;

private:
    std::string sipAddress_;
};

} // namespace siptest
