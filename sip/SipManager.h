#pragma once

#include <cstdint>
#include <memory>
#include <string>

class Config;
class ConnectError;
class CProxyImpl;

// The engine's handle on the softphone's SIP proxy: made with the engine's settings, started
// after the STUN and tunnel managers and stopped before them. Engine thread only.
class SipManager {
public:
    static const char* const CLASSNAME;

    explicit SipManager(Config* config);
    ~SipManager();
    SipManager(const SipManager&) = delete;
    SipManager& operator=(const SipManager&) = delete;

    void start();
    void stop();

    // The bound local SIP port; 0 when none is bound.
    std::uint16_t getSipPort() const;
    int getLocalTunnelPort();
    int getTunnelStatusCode();
    ConnectError* getTunnelConnectError();
    std::string displayRegistrations() const;
    std::string displayCalls() const;
    std::string getDump() const;
    // SIP messages the stack shed while the proxy's queue was full.
    std::uint64_t getShedCount() const;
    std::string getStunType() const;

    CProxyImpl* getProxy() const { return proxy.get(); }

private:
    std::unique_ptr<CProxyImpl> proxy;
    Config* config;
};
