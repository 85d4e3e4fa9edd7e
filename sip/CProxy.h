#pragma once

#include "sdk/core/ConfigListener.h"
#include "sip/RegistrationTable.h"
#include "sipstack/TransactionUser.h"
#include "sipstack/Uri.h"
#include "stun/ConnectivityListener.h"
#include "tunnel/ControlTunnelListener.h"
#include "tunnel/SipListener.h"
#include "util/TimeoutListener.h"

#include <cstdint>
#include <memory>
#include <string>

class Config;
class ConnectError;
class ProxyStack;
class StackArrivalWakeUp;
class Timer;

namespace sipstack {
class Message;
class SipMessage;
class SipStack;
} // namespace sipstack

// The softphone's outbound SIP proxy: owns the SIP stack on the local SIP port, the registered
// users and the proxy's view of the control tunnel, and moves every message the stack hands up
// to the engine thread. Engine thread only; it meets the stack's thread at the stack's queue.
class CProxy : public sipstack::TransactionUser,
               public TimeoutListener,
               public ControlTunnelListener,
               public SipListener,
               public ConnectivityListener,
               public ConfigListener {
public:
    static const char* const CLASSNAME;
    static const char* const TU_NAME;
    static constexpr unsigned CONFIG_MASK = 0x2238;
    static constexpr int POLL_INTERVAL_US = 10000;
    static constexpr unsigned CONNECTIVITY_TIMEOUT_MS = 2000;
    static constexpr int DEFAULT_SIP_PORT = 5060;
    static const void* const POLL_TIMER_ARG;
    static const void* const KEEP_ALIVE_TIMER_ARG;

    explicit CProxy(Config* config);
    ~CProxy() override;
    CProxy(const CProxy&) = delete;
    CProxy& operator=(const CProxy&) = delete;

    void start();
    void stop();

    const std::string& name() const override;
    void onTimeout(const void* arg) override;
    void tunnelIsUp(ControlTunnel* tunnel) override;
    void tunnelIsDown(ControlTunnel* tunnel, ConnectError* error) override;
    void receiveSip(std::string text) override;
    void onConnectivityResult(bool udpWorks) override;
    void onConfigChanged(unsigned mask) override;
    unsigned getConfigParamMask() override { return CONFIG_MASK; }

    void setProxyServerVersion(const std::string& version);
    void readZrvSipAddress();
    // Drains the stack's queue now: from the poll timer and from the stack's wake-up.
    void drainStackQueue();

    // Null while the proxy is disabled (no port bound).
    sipstack::SipStack* getStack() const;
    bool isRunning() const { return running; }
    std::uint16_t getSipPort() const { return sipPort; }
    const sipstack::Uri& getOwnUri() const { return ownUri; }
    // Kept in place for the proxy's life: transactions hold a reference to it.
    const sipstack::Uri& getServerUri() const { return serverUri; }
    RegistrationTable& getRegistrations() { return registrations; }
    bool getServerSupportsIce() const { return serverSupportsIce; }
    bool getServerSupportsStunTurn() const { return serverSupportsStunTurn; }
    ControlTunnel* getControlTunnel() const { return controlTunnel; }

    int getLocalTunnelPort();
    int getTunnelStatusCode();
    ConnectError* getCurrentConnectError() const { return currentConnectError; }
    std::string displayRegistrations() const { return registrations.dumpAll(); }
    std::string displayCalls() const { return registrations.dumpAllCalls(); }
    std::string getDump() const;
    static std::string getActiveLocalAddress();

    // Whether the control tunnel is needed: forced by the settings, or UDP not confirmed.
    [[nodiscard]] bool needControlTunnel() const;
    void reconsiderControlTunnel(bool udpWorks);

    // The CRLF pairs that keep the road to the server open: over UDP for users registered over
    // UDP, over TCP for users registered over TCP, and never through the tunnel.
    static void sendKeepAlives(sipstack::SipStack& stack, const sipstack::Uri& server, bool overUdp, bool overTcp);

private:
    // Dispatches one message the stack or the tunnel handed up; takes it over.
    void internalProcess(std::unique_ptr<sipstack::SipMessage> message, bool fromTunnel);
    void handleStackMessage(std::unique_ptr<sipstack::Message> message);
    void sendKeepAlives();

    void finishStart();
    unsigned short bindStack(ProxyStack& target, unsigned port);
    void takeOwnAddress();
    // Binds a new stack on the configured port; disabled (no stack) when it cannot.
    void rebind();
    void reportBadSipPort(const std::string& failure);
    void changeTunnelForcing();
    // The proxy is a listener of the control tunnel once, from the first ask until it leaves.
    void askForControlTunnel();
    void leaveControlTunnel();
    void raiseUdpConnected();
    [[nodiscard]] bool tunnelForced() const;
    void takeTunnelSipAddress(const std::string& address);

    Config* config;
    bool running = false;
    std::uint16_t sipPort = 0;
    sipstack::Uri ownUri;
    sipstack::Uri serverUri;
    ControlTunnel* controlTunnel = nullptr; // while held
    bool tunnelAsked = false;               // a listener of the control tunnel
    std::unique_ptr<ProxyStack> proxyStack;
    RegistrationTable registrations;
    std::unique_ptr<Timer> pollTimer;
    std::unique_ptr<Timer> keepAliveTimer;
    std::unique_ptr<StackArrivalWakeUp> wakeUp;
    ConnectError* currentConnectError = nullptr;
    bool serverSupportsIce = true;
    bool serverSupportsStunTurn = true;
    // Started without a port: a later successful rebind finishes the start.
    bool startPending = false;
};
