/*
 * Runs a call whose far side is reached through the control tunnel. initSession asks the tunnel
 * registration to connect the users; that answer, same-LAN probe answers and media failures are
 * turned into events for the current call state, whose return value becomes the next state. The
 * class also picks the transport for each medium and replaces failed STUN or TURN sessions with
 * relayed ones. Answers may still be on their way when the call ends, so they are withdrawn both
 * then and on destruction.
 */
#include "sip/call/TunneledCall.h"

#include "media/MediaSession.h"
#include "sdk/core/CallEndReason.h"
#include "sip/CProxy.h"
#include "sip/RegistrationTable.h"
#include "sip/RequestFailedException.h"
#include "sip/SipUtils.h"
#include "sip/TunnelRegistration.h"
#include "sip/call/CallEnvironment.h"
#include "sip/call/CallState.h"
#include "sip/call/DeferredDelete.h"
#include "sip/call/DisconnectUsersCallback.h"
#include "sip/call/ByeTransaction.h"
#include "sip/call/InfoTransaction.h"
#include "sip/call/InviteTransaction.h"
#include "sip/call/OwnRequestTransaction.h"
#include "sip/call/TunneledCallEnvironment.h"
#include "sipstack/Log.h"
#include "sipstack/SipMessage.h"
#include "util/StringUtil.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const TunneledCall::CLASSNAME = "TunneledCall";

namespace {
// createRtpSession does not try STUN behind these two kinds of NAT.
constexpr int NAT_SYMMETRIC_UDP_FIREWALL = 3;
constexpr int NAT_SYMMETRIC = 5;
// mediumFailed replaces sessions of these two transports instead of reporting them as failed.
constexpr int TRANSPORT_STUN = 4;
constexpr int TRANSPORT_TURN = 5;
} // namespace

TunneledCall::TunneledCall(const std::string& callId, TunnelRegistration* registration, CProxy* proxy,
                           CallEnvironment* environment, TunneledCallEnvironment* tunnelEnvironment)
    : Call(callId, registration, proxy, environment),
      tunnelRegistration(registration),
      tunnelEnvironment(tunnelEnvironment != nullptr ? *tunnelEnvironment : TunneledCallEnvironment::engine())
{
}

TunneledCall::~TunneledCall()
{
    // Repeated here for a call destroyed without callEnded; a second run finds probing false and
    // cancels no probe.
    withdrawPendingAnswers();
}

void TunneledCall::withdrawPendingAnswers()
{
    *ConnectUsersHandler::handle() = nullptr;
    earlyProbeAnswer.cancel();
    if (probing) {
        // Cleared before the cancel, so the probe is cancelled once at most.
        probing = false;
        tunnelEnvironment.cancelProbe(this);
    }
}

void TunneledCall::initSession(const sipstack::SipMessage& request, bool localIsCaller)
{
    Call::initSession(request, localIsCaller);
    // The outcome comes back as connectUsersOk or connectUsersFailed.
    tunnelRegistration->connectToUser(this, remoteUser, getCallId());
}

void TunneledCall::connectUsersOk(std::string privateAddress, int privatePort, bool /*forceRelay*/)
{
    // Noted before the state runs, as the states ask whether the users are connected before they
    // pass an INVITE on.
    connected = true;
    setState(getState()->usersConnected(this, std::move(privateAddress), privatePort));
}

void TunneledCall::connectUsersFailed(std::string error)
{
    connected = false;
    // The error text is brought onto one line for the log; the state gets it unchanged.
    VDC_TRACE(TGroup::SIP, TLevel::WARNING, "connectUsersFailed", getCallId(),
              "Whops, failed connecting users! " + sipstack::Log::oneLine(error));
    setState(getState()->userConnectFailed(this, error));
}

// A peer registered at this same proxy is on this host's LAN: no probe is needed.
void TunneledCall::probeSameLan(const std::string& privateAddress, int privatePort)
{
    // Loopback media rule out direct media whatever the peer's address, so this test comes first.
    if (tunnelRegistration->usingLoopbackMedia()) {
        sameLanStatus = SL_NO_DIRECT_MEDIA;
    } else if (proxy->getRegistrations().contains(remoteUser)) {
        sameLanStatus = SL_SAME_LAN;
    } else if (sameLanStatus != SL_CLIENT_LOOPBACK) {
        // A client already known to use loopback keeps that status and is not probed.
        sameLanStatus = SL_PROBING;
        probing = true;
        // The probe may answer before this call returns. The flag makes such an answer wait,
        // because the state that asked for the probe is still running and its return value would
        // overwrite the state the answer had set.
        startingProbe = true;
        tunnelEnvironment.probeSameLan(this, remoteUser, privateAddress, privatePort);
        startingProbe = false;
    }
}

void TunneledCall::deferProbeAnswer(bool sameLan)
{
    // The probe is over, so there is nothing left to cancel; the scheduled answer can still be
    // withdrawn through earlyProbeAnswer.
    probing = false;
    earlyAnswerSameLan = sameLan;
    earlyProbeAnswer.schedule();
}

void TunneledCall::isOnSameLan()
{
    if (startingProbe) {
        deferProbeAnswer(true);
        return;
    }
    probing = false;
    // A status that has changed since the probe began is kept.
    if (sameLanStatus == SL_PROBING) {
        sameLanStatus = SL_SAME_LAN;
    }
    // Asked after the status update, so that the state sees its effect.
    setState(getState()->isOnSameLan(this, isUsingDirectMedia()));
}

void TunneledCall::isNotOnSameLan()
{
    if (startingProbe) {
        deferProbeAnswer(false);
        return;
    }
    probing = false;
    // Unlike a positive answer, this one overrides whatever the status was, and the state is told
    // that media are not direct.
    sameLanStatus = SL_NOT_SAME_LAN;
    setState(getState()->isOnSameLan(this, false));
}

void TunneledCall::disconnectUsers(CallEndReason* reason)
{
    // The registration may have gone before the call did; then there is no tunnel registration
    // left to send the disconnect through.
    if (!proxy->getRegistrations().contains(tunnelRegistration)) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "disconnectUsers", getCallId(),
                  "WARNING: Local users registration's lost, can't disconnect");
        return;
    }
    // The callback goes with the answer, which comes, if only as a failure, unless the engine stops.
    DeferredDelete& holder = proxy->getDeferredDelete();
    tunnelRegistration->disconnectFromUser(holder.keep(std::make_unique<DisconnectUsersCallback>(holder)), remoteUser,
                                           getCallId(), isUsingDirectMedia(), reason);
}

// Answers still on their way concern a call that is over.
void TunneledCall::callEnded(CallEndReason* reason)
{
    withdrawPendingAnswers();
    Call::callEnded(reason);
}

std::unique_ptr<SipProxyTransaction> TunneledCall::getRequestHandler(std::unique_ptr<sipstack::SipMessage>& request,
                                                                     CProxy& owner, const ProxySettings& settings,
                                                                     RegistrationTable* table, bool fromServer)
{
    // The request is moved only in the branch that takes it, so the default branch can still read
    // it for the error text.
    switch (request->method()) {
    case sipstack::INVITE:
        return std::make_unique<TunneledInviteTransaction>(std::move(request), owner, settings, table, fromServer,
                                                           this);
    case sipstack::BYE:
        return std::make_unique<TunneledByeTransaction>(std::move(request), owner, settings, table, fromServer, this);
    case sipstack::INFO:
        return std::make_unique<TunneledInfoTransaction>(std::move(request), owner, settings, table, fromServer,
                                                         this);
    default:
        throw RequestFailedException(500, "Not supporting call-requests for " + SipUtils::brief(*request));
    }
}

void TunneledCall::sendOwnRequest(std::unique_ptr<sipstack::SipMessage> request, bool towardsClient)
{
    OwnTunneledRequestTransaction::send(std::move(request), *proxy, proxy->readSettings(), towardsClient, this);
}

// The service is reached through the control tunnel only.
void TunneledCall::sendOwnAck(const sipstack::SipMessage& ack, bool towardsClient)
{
    if (towardsClient) {
        Call::sendOwnAck(ack, towardsClient);
    } else {
        proxy->sendToTunnel(ack);
    }
}

MediaSession* TunneledCall::createTunneledSession(const std::string& mediaName, unsigned kbps)
{
    // The session is returned without init; createRtpSession and mediumFailed do that, so a new
    // caller must do it too.
    return tunnelEnvironment.createTunneled(tunnelRegistration->getRegistration(), mediaName, this, getCallId(), kbps,
                                            isMultiFor(environment.settings(), mediaName));
}

MediaSession* TunneledCall::createRtpSession(const std::string& mediaName, unsigned kbps)
{
    // One copy of the settings serves the whole choice.
    const CallSettings settings = environment.settings();
    const int nat = environment.natType();
    Registration* onTunnel = tunnelRegistration->getRegistration();
    MediaSession* session = nullptr;
    // Forced tunnelling wins over ICE. Without ICE, blocked UDP leads to the tunnel as well; with
    // ICE, the ICE session is taken even if UDP is blocked.
    if (settings.alwaysTunnelMedia || (!isUsingIce() && !tunnelEnvironment.isUdpSupported())) {
        session = createTunneledSession(mediaName, kbps);
    } else if (isUsingIce()) {
        // STUN is the choice when ICE is off, UDP works, no relay is forced and the NAT type
        // allows it. With STUN enabled but a NAT type of 5, for instance, the direct session below
        // is used.
        session = tunnelEnvironment.createTunneledIce(onTunnel, mediaName, this, getCallId(), kbps,
                                                      isMultiFor(settings, mediaName));
    } else if (settings.stunMediaEnabled && !forceRelay && nat != NAT_SYMMETRIC_UDP_FIREWALL && nat != NAT_SYMMETRIC) {
        session = environment.createStunned(mediaName, this, getCallId());
    } else {
        session = tunnelEnvironment.createDirect(onTunnel, mediaName, this, getCallId());
    }
    session->init();
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "createRtpSession", getCallId(),
              "Creating " + session->getMediaTransportMethod() + " media session for " + mediaName);
    return session;
}

MediaSession* TunneledCall::createAppsharingSession(const std::string& mediaName, bool /*fromClient*/)
{
    MediaSession* session = tunnelEnvironment.createAppsharing(tunnelRegistration->getRegistration(), this, mediaName);
    session->init();
    return session;
}

// A STUN or TURN session that fails is replaced by one the tunnel server relays: over UDP when
// UDP gets through, else inside a media tunnel.
MediaSession* TunneledCall::createRelayedReplacement(const std::string& mediaName)
{
    if (tunnelEnvironment.isUdpSupported()) {
        return tunnelEnvironment.createDirect(tunnelRegistration->getRegistration(), mediaName, this, getCallId());
    }
    const sipstack::SdpContents* sdp = getLastSdp();
    // The bandwidth is estimated from the last SDP; without one it is given as 0.
    return createTunneledSession(mediaName, sdp != nullptr ? guesstimateBandwidth(*sdp, mediaName) : 0);
}

void TunneledCall::mediumFailed(const FailedMedium& failed, CallState* noted)
{
    const std::string& name = failed.name;
    // These failures stay hidden from the state, which would otherwise reject the call over a
    // medium that can still be relayed.
    if (failed.transportMethod == TRANSPORT_STUN || failed.transportMethod == TRANSPORT_TURN) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "mediaFailed", getCallId(),
                  failed.transportName + " media for " + name + " failed, replacing with Direct...");
        (void)keepStarted(name, [&] {
            MediaSession* replacement = createRelayedReplacement(name);
            replacement->init();
            return replacement;
        });
        // The replacement may have been the last medium missing, so a held INVITE or answer can go
        // on now.
        if (isAllMediaReserved()) {
            setState(getState()->mediaReserved(this));
        }
        return;
    }
    // Losing audio, in any letter case, is fatal, and so is having no session left. Failed video
    // beside working audio is not.
    const bool fatal = StringUtil::equalsIgnoreCase(name, AUDIO) || mediaSessions.empty();
    // This failure goes to the state handed in by the caller, while the replacement path above
    // asks for the current one.
    setState(noted->mediaChannelFailed(this, fatal, failed.reason));
}
