#pragma once

#include "sip/call/Call.h"
#include "tunnel/ConnectUsersHandler.h"
#include "tunnel/SameLanCallback.h"
#include "util/NextPass.h"

#include <string>

class TunnelRegistration;
class TunneledCallEnvironment;

// The call of a user registered through the control tunnel. Besides a plain call's work it asks
// the tunnel server to connect the two users when the dialog starts, probes with the peer's
// private address whether media can go directly over the LAN, and asks the server to disconnect
// the users at the end. Its media sessions are of the tunnel-aware kinds and its SIP requests
// travel the control tunnel.
//
// A call may end before the tunnel server or the probe answers: once it has ended, or is gone,
// their answers are dropped (the connect-users handle is blanked, the probe withdrawn). Engine thread only.
class TunneledCall : public Call, public ConnectUsersHandler, public SameLanCallback {
public:
    static const char* const CLASSNAME;

    // Null environments: the engine's.
    TunneledCall(const std::string& callId, TunnelRegistration* registration, CProxy* proxy,
                 CallEnvironment* environment = nullptr, TunneledCallEnvironment* tunnelEnvironment = nullptr);
    ~TunneledCall() override;

    // ConnectUsersHandler
    void connectUsersOk(std::string privateAddress, int privatePort, bool forceRelay) override;
    void connectUsersFailed(std::string error) override;
    // SameLanCallback
    void isOnSameLan() override;
    void isNotOnSameLan() override;

    [[nodiscard]] bool isConnected() override { return connected; }
    void initSession(const sipstack::SipMessage& request, bool localUserIsCaller) override;
    void probeSameLan(const std::string& privateAddress, int privatePort) override;
    void disconnectUsers(CallEndReason* reason) override;
    void callEnded(CallEndReason* reason) override;
    [[nodiscard]] bool isUsingDirectMedia() const override
    {
        return sameLanStatus == SL_SAME_LAN || sameLanStatus == SL_DIRECT_MEDIA;
    }
    std::unique_ptr<SipProxyTransaction> getRequestHandler(std::unique_ptr<sipstack::SipMessage>& request,
                                                           CProxy& proxy, const ProxySettings& settings,
                                                           RegistrationTable* table, bool fromServer) override;
    void sendOwnRequest(std::unique_ptr<sipstack::SipMessage> request, bool towardsClient) override;
    [[nodiscard]] bool isTunneled() const override { return true; }
    MediaSession* createRtpSession(const std::string& mediaName, unsigned kbps) override;
    MediaSession* createAppsharingSession(const std::string& mediaName, bool fromClient) override;

protected:
    void sendOwnAck(const sipstack::SipMessage& ack, bool towardsClient) override;
    void mediumFailed(const FailedMedium& failed, CallState* noted) override;

private:
    // Stops listening for the connect-users answer and the probe.
    void withdrawPendingAnswers();
    MediaSession* createTunneledSession(const std::string& mediaName, unsigned kbps);
    MediaSession* createRelayedReplacement(const std::string& mediaName);
    // An answer given while the probe is being started would reach the state that is starting it.
    void deferProbeAnswer(bool sameLan);

    TunnelRegistration* tunnelRegistration;
    TunneledCallEnvironment& tunnelEnvironment;
    bool connected = false;
    // A probe was started and has not answered yet.
    bool probing = false;
    bool startingProbe = false;
    bool earlyAnswerSameLan = false;
    NextPass earlyProbeAnswer{nullptr, [this] { earlyAnswerSameLan ? isOnSameLan() : isNotOnSameLan(); },
                              "early same-LAN answer"};
};
