#pragma once

#include "sdk/core/ConfigListener.h"
#include "sip/CProxy.h"
#include "sip/ProxySettings.h"
#include "sip/RegistrationTable.h"
#include "sip/RequestMap.h"
#include "sip/ShareCount.h"
#include "sip/TunnelAdmission.h"
#include "sip/call/DeferredDelete.h"
#include "sipstack/TransactionUser.h"
#include "sipstack/Uri.h"
#include "stun/ConnectivityListener.h"
#include "tunnel/ControlTunnelListener.h"
#include "tunnel/SipListener.h"
#include "util/TimeoutListener.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Call;
class CallEnvironment;
class Config;
class ConnectError;
class DelayedRequestHandler;
class RequestFailedException;
class SipProxyTransaction;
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
// The engine (SipManager) owns it; transactions, registrations and calls see it as a CProxy.
class CProxyImpl : public CProxy,
                   public sipstack::TransactionUser,
                   public TimeoutListener,
                   public ControlTunnelListener,
                   public SipListener,
                   public ConnectivityListener,
                   public ConfigListener {
public:
    static const char* const CLASSNAME;
    static const char* const TU_NAME;
    static constexpr unsigned CONFIG_MASK = 0x2238;
    static constexpr unsigned CONNECTIVITY_TIMEOUT_MS = 2000;
    static constexpr int DEFAULT_SIP_PORT = 5060;
    static const void* const KEEP_ALIVE_TIMER_ARG;
    // Only when the stack cannot wake the engine (no wake-up socket): the queue is polled.
    static const void* const FALLBACK_POLL_TIMER_ARG;
    static constexpr int FALLBACK_POLL_INTERVAL_US = 10000;

    explicit CProxyImpl(Config* config);
    ~CProxyImpl() override;
    CProxyImpl(const CProxyImpl&) = delete;
    CProxyImpl& operator=(const CProxyImpl&) = delete;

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

    // CProxy: what transactions, registrations and calls ask.
    const sipstack::Uri& getOwnUri() const override { return ownUri; }
    const sipstack::Uri& getServerUri() const override { return serverUri; }
    sipstack::SipStack* getStack() const override;
    ProxySettings readSettings() const override;
    RequestMap& getRequestMap() override { return requestMap; }
    DeferredDelete& getDeferredDelete() override { return deferredDelete; }
    RegistrationTable& getRegistrations() override { return registrations; }
    CallEnvironment* getCallEnvironment() const override { return callEnvironment; }
    bool getServerSupportsIce() const override { return serverSupportsIce; }
    bool getServerSupportsStunTurn() const override { return serverSupportsStunTurn; }
    void setServerSupportsStunTurn(bool supports) override { serverSupportsStunTurn = supports; }
    void setProxyServerVersion(const std::string& version) override;
    [[nodiscard]] bool isUdpConfirmed() const override;
    [[nodiscard]] bool isPublicAddress(const std::string& address) const override;
    void reconsiderControlTunnel(bool udpWorks) override;
    bool sendToTunnel(const sipstack::SipMessage& message) override;
    void reprocess(std::unique_ptr<sipstack::SipMessage> message, bool fromTunnel) override;
    void addDelayedTransaction(DelayedRequestHandler* handler) override;
    void removeDelayedTransaction(DelayedRequestHandler* handler) override;

    // Tests give an environment whose clock runs faster, so that the calls' seconds-long timers
    // end in a test's time; null: the engine's.
    void setCallEnvironment(CallEnvironment* environment) { callEnvironment = environment; }

    void readZrvSipAddress();
    // Drains the stack's queue now: the stack's wake-up calls it when messages arrive.
    void drainStackQueue();

    // What the stack shed while the queue to the proxy was full; 0 without a stack.
    std::uint64_t getShedCount() const;
    bool isRunning() const { return running; }
    std::uint16_t getSipPort() const { return sipPort; }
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

    // The CRLF pairs that keep the road to the server open: over UDP for users registered over
    // UDP, over TCP for users registered over TCP, and never through the tunnel.
    static void sendKeepAlives(sipstack::SipStack& stack, const sipstack::Uri& server, bool overUdp, bool overTcp);

    std::size_t heldRequestCount() const { return delayedTransactions.size(); }
    // A way out for messages the proxy does not hold a transaction for, as sendToTunnel is: a
    // copy is sent; without a stack the message is logged and dropped.
    void sendToStack(const sipstack::SipMessage& message);
    // Best effort: an answer with the code (and the reason as a text/plain body) back the way
    // the request came; a failure on the way is logged only.
    void tryToReject(const sipstack::SipMessage& request, bool fromTunnel, unsigned code, const std::string& reason);
    // Whether the request was sent by the service's SIP server (or is for a registered user from
    // a sender that is no registered contact).
    [[nodiscard]] bool requestFromProxyServer(const sipstack::SipMessage& message) const;
    // Whether the request came from neither this host nor the service's server, as the stack
    // recorded its sender (received, else the sent-by host).
    [[nodiscard]] bool notFromLocalHostOrZrv(const sipstack::SipMessage& message) const;
    // Shorter holds for tests: a held REGISTER's wait for the tunnel and a tunnelled request's
    // wait for its final answer.
    void setTransactionTimeouts(double holdSeconds, double tunnelAnswerSeconds);
    // Smaller bounds for tests: open transactions (on either road) and held REGISTERs. Each has a timer of its own, so a flood must not grow them without end.
    void setRequestCaps(std::size_t openTransactions, std::size_t heldRequests);

private:
    // Dispatches one message the stack or the tunnel handed up; takes it over.
    void internalProcess(std::unique_ptr<sipstack::SipMessage> message, bool fromTunnel);
    void dispatchResponse(std::unique_ptr<sipstack::SipMessage> response, bool fromTunnel);
    void dispatchRequest(std::unique_ptr<sipstack::SipMessage> request, bool fromTunnel, const ProxySettings& settings);
    // Steps of a request's dispatch; the handler takes the request over when one is made.
    void routeRequest(std::unique_ptr<sipstack::SipMessage>& request, std::unique_ptr<SipProxyTransaction>& handler,
                      bool fromTunnel, const ProxySettings& settings);
    // An ACK or CANCEL given to its open transaction; false when it has none.
    [[nodiscard]] bool passToTransaction(std::unique_ptr<sipstack::SipMessage>& request);
    void handAbsorbedAckToCall(sipstack::SipMessage& ack, bool fromTunnel);
    std::unique_ptr<SipProxyTransaction> getRequestHandler(std::unique_ptr<sipstack::SipMessage> request,
                                                           bool fromTunnel, const ProxySettings& settings);
    std::unique_ptr<SipProxyTransaction> callHandler(Call& call, std::unique_ptr<sipstack::SipMessage>& request,
                                                     bool fromTunnel, bool fromServer, const ProxySettings& settings);
    std::unique_ptr<SipProxyTransaction> registerHandler(std::unique_ptr<sipstack::SipMessage> request, bool fromTunnel,
                                                         const ProxySettings& settings);
    std::unique_ptr<SipProxyTransaction> forwarder(std::unique_ptr<sipstack::SipMessage> request, bool fromTunnel,
                                                   const ProxySettings& settings);
    void answerFailure(const RequestFailedException& failure, const sipstack::SipMessage& request, bool fromTunnel,
                       const ProxySettings& settings);
    // A handler that is not done lives on where it filed itself, else it goes.
    void keepOrDrop(std::unique_ptr<SipProxyTransaction> handler);
    void dropFailedHandler(std::unique_ptr<SipProxyTransaction> handler);
    void finishIfDone(SipProxyTransaction* transaction);
    // A 503 with Retry-After for a request past a cap, sent without state; logged now and then
    // while a flood lasts. Null: no handler is left to run.
    // Whether this refusal of a flood's is the one in so many the log tells of; counts it.
    static bool logsRefusal(unsigned long& refusedSoFar);
    std::unique_ptr<SipProxyTransaction> refuseOverCap(std::unique_ptr<sipstack::SipMessage> request, bool fromTunnel,
                                                       const ProxySettings& settings, const char* what);
    // Whether a new request from this side of the proxy for the control tunnel was refused (503
    // with Retry-After, without state): the tunnel's backlog keeps no more room for its sender,
    // or strangers already have their share of the requests waiting in it. Checked before
    // anything is made for the request.
    [[nodiscard]] bool refusedByTunnel(const sipstack::SipMessage& request, TunnelAdmission::Sender sender,
                                       const ProxySettings& settings);
    // The share of the tunnel's waiting requests a stranger's request counts in.
    const ShareCount& strangersShareOf(const sipstack::SipMessage& request) const;
    // The tunnel transaction for a new request from this side; null when refused.
    std::unique_ptr<SipProxyTransaction> admitToTunnel(std::unique_ptr<sipstack::SipMessage> request,
                                                       const ProxySettings& settings);
    // Whether an answer without a transaction may still go into the control tunnel.
    [[nodiscard]] bool tunnelTakesStrayResponse(const sipstack::SipMessage& response);
    void statelessResponseForward(sipstack::SipMessage& response, bool fromTunnel);
    // By its branch, or by its sent-by naming the proxy.
    [[nodiscard]] bool isOwnVia(const sipstack::SipMessage& response) const;
    // The tunnel is up: every held request is dispatched again, in arrival order.
    void replayHeldRequests();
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
    // Strangers' requests in the control tunnel that wait for their answers: before the request
    // map, so that it is still there while the map deletes what it holds. A softphone's first
    // REGISTER comes on a flow no registration holds yet: strangers' REGISTERs have a share of
    // their own, so that other requests strangers keep open cannot keep a softphone from
    // registering.
    ShareCount strangersInTunnel;
    ShareCount strangersRegistersInTunnel;
    RequestMap requestMap;
    bool running = false;
    std::uint16_t sipPort = 0;
    sipstack::Uri ownUri;
    sipstack::Uri serverUri;
    ControlTunnel* controlTunnel = nullptr; // while held
    bool tunnelAsked = false;               // a listener of the control tunnel
    std::unique_ptr<ProxyStack> proxyStack;
    RegistrationTable registrations;
    std::unique_ptr<Timer> keepAliveTimer;
    std::unique_ptr<Timer> fallbackPollTimer;
    std::unique_ptr<StackArrivalWakeUp> wakeUp;
    ConnectError* currentConnectError = nullptr;
    bool serverSupportsIce = true;
    CallEnvironment* callEnvironment = nullptr;
    bool serverSupportsStunTurn = true;
    // Held REGISTERs in arrival order; owned.
    std::vector<std::unique_ptr<DelayedRequestHandler>> delayedTransactions;
    double holdSeconds = 5.0;
    double tunnelAnswerSeconds = 32.0;
    // Open transactions: those that wait for a final answer, not the answered that wait for an ACK.
    std::size_t maxOpenTransactions = 4000;
    // Strangers together may have this share of the cap waiting in the tunnel: what is ahead of a
    // softphone's request there is what the service must answer first.
    static constexpr std::size_t strangersShareDivisor = 64;
    static constexpr int overCapRetryAfterSeconds = 5;
    std::size_t maxHeldRequests = 1000;
    unsigned long refusedOverCap = 0;
    unsigned long refusedAtBound = 0;
    unsigned long refusedByTunnelCount = 0;
    unsigned long droppedForCongestion = 0;
    // Started without a port: a later successful rebind finishes the start.
    bool startPending = false;
    // Last, so that what it still holds goes while every other member is there.
    DeferredDelete deferredDelete;
};
