#pragma once

#include "tunnel/base/ConnectionControl.h"
#include "tunnel/base/TunnelConnectorListener.h"
#include "util/NextPass.h"
#include "util/StateMachine.h"
#include "util/TimeoutListener.h"
#include "util/Timer.h"

#include <memory>
#include <string>
#include <vector>

class ClientBase;
class NetConnector;
class TunnelConnection;
class TunnelParam;

// One connect attempt to one address for one tunnel: the TCP or TLS connect, directly or to an
// HTTP proxy, then the proxy phase, the login (control tunnel) or the media hello (media leg),
// then the hand-over of the top layer to the listener. The result always reaches the listener
// later, never from inside the constructor: connIsUp at most once, and before it every failure
// as connIsDown. The attempt owns the connector, the raw connection and the current layer (also
// after the hand-over), and holds one reference on the param. The listener may delete the
// attempt inside any report. A server or proxy that takes the connection and then stays silent
// ends the attempt after answerTimeoutSeconds, on every road: a direct TLS handshake is bounded
// by its connector, everything after TCP or that handshake by the attempt. Engine thread only.
class TunnelClientImpl : public TunnelConnectorListener, public ConnectionControl, private TimeoutListener {
public:
    enum Phase { CONNECTING = 0, PROXY = 1, LOGIN = 2, HELLO = 3, UP = 4, DOWN = 5 };
    // From the first TCP connection to the hand-over: the proxy and login rounds together.
    static constexpr int ANSWER_TIMEOUT_SECONDS = 20;
    static const char* phaseName(Phase phase);

    // Tests shorten answerTimeoutSeconds.
    TunnelClientImpl(std::string name, TunnelConnectorListener* listener, TunnelParam* param,
                     double answerTimeoutSeconds = ANSWER_TIMEOUT_SECONDS);
    ~TunnelClientImpl() override;
    TunnelClientImpl(const TunnelClientImpl&) = delete;
    TunnelClientImpl& operator=(const TunnelClientImpl&) = delete;

    // Closes the connector and the raw connection: they report nothing more. The layer stays,
    // and an early failure report already pending still comes.
    void close();
    // Empty until the proxy phase has ended, and on a direct connection.
    const std::string& getProxyAuthScheme() const { return proxyAuthScheme_; }

    // From the connector.
    void connIsUp(TunnelConnection* connection) override;
    // From the connector, or from a layer without a listener of its own.
    void connIsDown(ConnectError* error) override;

    void authReconnectTcp() override;
    void authOkInProxy(bool viaProxy) override;
    void authErrorInProxy(ConnectError* error) override;
    void authOkInZrv() override;
    void authErrorInZrv(ConnectError* error) override;
    void connectedToMediaEngine() override;

private:
    struct ParamRelease {
        void operator()(TunnelParam* param) const;
    };

    void goConnect();
    // A layer's report belongs to the phase that layer runs; any other (a report after the
    // attempt's end, say) is logged and dropped.
    bool expected(Phase phase, const char* report) const;
    // The connection reaches the tunnel server: the login or the media hello comes next.
    void passedProxy(bool viaProxy);
    void reportEarlyFailure();
    // The end of the attempt: the listener hears of it once.
    void fail(ConnectError* error);
    // Replaces the layer and lets the new one begin, as the last action of the caller.
    template <class Layer, class... Args>
    void startPhase(Phase phase, Args&&... args);
    void retireConnection();
    // The proxy or the server did not finish its part in time.
    void onTimeout(const void* arg) override;
    void releaseRetired();
    void printConnectInfo(const std::string& text) const;

    const std::string name_;
    TunnelConnectorListener* listener_;
    std::unique_ptr<TunnelParam, ParamRelease> param_;
    std::unique_ptr<NetConnector> connector_;
    std::unique_ptr<TunnelConnection> connection_;
    std::unique_ptr<ClientBase> client_;
    // Raw connections given up for a proxy reconnect; they are closed, and deleted on the next
    // pass because the request to give them up arrives inside their own input delivery.
    std::vector<std::unique_ptr<TunnelConnection>> retired_;
    NextPass retiredRelease_{nullptr, [this] { releaseRetired(); }, "TunnelClient.ReleaseConnection"};
    // Early failures come from the next pass, so never from inside the constructor.
    NextPass illegalAddressReport_{nullptr, [this] { reportEarlyFailure(); }, "TunnelClient.ControlConnect"};
    NextPass connectRefusedReport_{nullptr, [this] { reportEarlyFailure(); }, "TunnelClient.ControlConnectFailed"};
    // The proxy asked for a new TCP connection: the proxy layer is kept for it.
    bool keepClient_ = false;
    double answerTimeoutSeconds_ = ANSWER_TIMEOUT_SECONDS;
    Timer answerTimer_{nullptr, this};
    std::string proxyAuthScheme_;
    StateMachine<Phase> phase_;
};
