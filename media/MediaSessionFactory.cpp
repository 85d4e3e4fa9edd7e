/*
 * Builds the media sessions of a call, gathering for each kind what it needs of the engine:
 * configuration, STUN results, ports, addresses and tunnels. The helpers allow for a missing
 * configuration, STUN manager or port manager and then go on with defaults or without sockets. Of
 * the RTP kinds, only the plain tunnelled one may get a socket pair made here; the others receive
 * the sockets just as they were passed.
 */
#include "media/MediaSessionFactory.h"

#include "media/AppsharingSession.h"
#include "media/CompoundMediaSessionImpl.h"
#include "media/CompoundMediaSessionOwner.h"
#include "media/DirectRtpSession.h"
#include "media/DummyMediaSession.h"
#include "media/EngineMediaTunnels.h"
#include "media/MediaSessionOwner.h"
#include "media/SocketDisposer.h"
#include "media/SoftphoneMediaAddress.h"
#include "media/StunMediaSettings.h"
#include "media/StunnedRtpSession.h"
#include "media/TunneledRtpSession.h"
#include "media/TunneledRtpSessionForIce.h"
#include "media/TurnedRtpSession.h"
#include "net/NetUtil.h"
#include "net/UdpSocket.h"
#include "sdk/core/Config.h"
#include "sdk/core/Subsystems.h"
#include "sdk/core/UdpPortManager.h"
#include "stun/StunManager.h"

namespace {

// Read once per session: the placeholder host name the service's relayed media go by.
std::string publicHostName()
{
    const Config* config = Subsystems::getConfig();
    // Works without a configuration too: the default text is used then.
    return config != nullptr ? config->getPseudoHostName() : Config::defaultText("pseudoHostName");
}

// Declared ahead because stunMediaSettings needs it before its definition below.
SoftphoneMediaAddress softphoneMediaAddress(MediaSessionOwner* owner);

// Read once per session: what the STUN, TURN and relayed ICE sessions use of the engine.
StunMediaSettings stunMediaSettings(MediaSessionOwner* owner)
{
    StunMediaSettings settings;
    settings.publicHost = publicHostName();
    // Only the offered part is of use here: the bound address serves takeSocketPair, which these
    // kinds do not go through.
    settings.softphoneAddress = softphoneMediaAddress(owner).offered;
    settings.ports = Subsystems::getUdpPortManager();
    // Without a configuration these three fields keep the defaults of StunMediaSettings.
    if (const Config* config = Subsystems::getConfig()) {
        settings.forceRtpMarkerBit = config->getForceRtpMarkerBit();
        settings.refreshBindingSeconds = config->getRefreshBindingInterval();
        settings.alwaysTunnelMedia = config->getAlwaysTunnelMedia();
    }
    // The servers and the NAT type are those the manager knows at this moment; without a manager
    // they too stay at their defaults.
    if (StunManager* stun = Subsystems::getStunMgr()) {
        settings.stunServers = stun->getStunServers();
        settings.activeStunServer = stun->getActiveServerAddress();
        settings.turnServers = stun->getTurnServers();
        settings.natType = stun->getUdpNatType();
    }
    return settings;
}

// Holds nothing: it finds the engine's tunnel manager of the moment.
EngineMediaTunnels engineTunnels;

// Works out the address the application sharing session listens on. A null owner counts as one
// whose SIP arrival address is not known.
AppsharingSession::Settings appsharingSettings(MediaSessionOwner* owner)
{
    const Config* config = Subsystems::getConfig();
    if (config == nullptr) {
        // With no configuration the port is 0, the local-host flag is true and all three addresses
        // are empty.
        return {AppsharingSession::listenAddressFor(0, true, {}, {}, {})};
    }
    const std::string arrival = owner != nullptr ? owner->getSipArrivalAddress() : std::string();
    return {AppsharingSession::listenAddressFor(config->getApplicationSharingPort(),
                                                config->getOnlyAcceptSipFromLocalHost(), config->getLocalAddress(),
                                                arrival, NetUtil::getLocalAddress().get_host_addr())};
}

// Read once per session: what the softphone is offered and what the relay binds.
SoftphoneMediaAddress softphoneMediaAddress(MediaSessionOwner* owner)
{
    SoftphoneMediaAddress::Settings settings;
    if (const Config* config = Subsystems::getConfig()) {
        settings.localMediaAddress = config->getLocalMediaAddress();
        settings.localAddress = config->getLocalAddress();
    }
    // Empty means not known, which is also what MediaSessionOwner answers by default; the
    // machine's own local address is passed along as well.
    const std::string arrival = owner != nullptr ? owner->getSipArrivalAddress() : std::string();
    return SoftphoneMediaAddress::choose(settings, arrival, NetUtil::getLocalAddress().get_host_addr());
}

// Leaves the caller with a whole pair or with none; the pointers are references, so the caller's
// variables change. A complete pair is kept. With rtp given and rtcp null, for example, rtp is
// disposed of and a new consecutive pair is asked for. If there is no port manager, or it finds no
// pair, both end up null.
void takeSocketPair(UdpSocket*& rtp, UdpSocket*& rtcp, const std::string& localAddress)
{
    if (rtp != nullptr && rtcp != nullptr)
        return;
    SocketDisposer::dispose(rtp);
    SocketDisposer::dispose(rtcp);
    // Cleared at once, so that no pointer to a disposed socket is left when the request below
    // fails.
    rtp = nullptr;
    rtcp = nullptr;
    UdpPortManager* ports = Subsystems::getUdpPortManager();
    // Both are reset on failure, so nothing the manager may have written to them is used.
    if (ports == nullptr || !ports->getConsecutiveUdpSockets(&rtp, &rtcp, localAddress)) {
        rtp = nullptr;
        rtcp = nullptr;
    }
}

} // namespace

MediaSession* CreateDirectRtpSession(Registration* registration, const std::string& mediaName, MediaSessionOwner* owner,
                                     const std::string& callId, UdpSocket* rtp, UdpSocket* rtcp)
{
    // The sockets are passed on as they come, null or not; the public host name is the only engine
    // value read for this kind.
    return new DirectRtpSession(registration, mediaName, owner, callId, rtp, rtcp, publicHostName());
}

MediaSession* CreateTunneledRtpSession(Registration* registration, const std::string& mediaName,
                                       MediaSessionOwner* owner, const std::string& callId, unsigned kbps, bool multi,
                                       UdpSocket* rtp, UdpSocket* rtcp, bool forIce)
{
    // The for-ICE kind must not go through takeSocketPair: the pair belongs to the ICE session,
    // and a half pair would be disposed of while its owner still holds it.
    if (forIce)
        return new TunneledRtpSessionForIce(registration, mediaName, owner, callId, kbps, multi, rtp, rtcp,
                                            stunMediaSettings(owner));
    // One choice gives two addresses: the relay's sockets are bound to one, the softphone is told
    // the other.
    const SoftphoneMediaAddress address = softphoneMediaAddress(owner);
    // Both sockets may still be null after this; the session is then created without them.
    takeSocketPair(rtp, rtcp, address.bound);
    return new TunneledRtpSession(registration, mediaName, owner, callId, kbps, multi, rtp, rtcp, engineTunnels,
                                  publicHostName(), address.offered);
}

// Unlike the tunnelled kinds it takes no registration; servers, ports and NAT type come with the
// settings.
MediaSession* CreateStunnedRtpSession(const std::string& mediaName, MediaSessionOwner* owner, const std::string& callId,
                                      UdpSocket* rtp, UdpSocket* rtcp)
{
    return new StunnedRtpSession(mediaName, owner, callId, rtp, rtcp, stunMediaSettings(owner));
}

MediaSession* CreateTurnedRtpSession(const std::string& mediaName, MediaSessionOwner* owner, const std::string& callId,
                                     UdpSocket* rtp, UdpSocket* rtcp)
{
    // The same settings as for the STUN kind; the TURN servers are among them.
    return new TurnedRtpSession(mediaName, owner, callId, rtp, rtcp, stunMediaSettings(owner));
}

MediaSession* CreateCompoundMediaSession(Registration* registration, const std::string& mediaName,
                                         CompoundMediaSessionOwner* owner, const std::string& callId, unsigned kbps,
                                         bool multi, UdpSocket* rtp, UdpSocket* rtcp)
{
    IceSessionSettings settings;
    // The compound owner also serves as a plain MediaSessionOwner here, for its SIP arrival
    // address.
    settings.media = stunMediaSettings(owner);
    // These switches are separate from the server lists: servers may be known while STUN or TURN
    // is turned off for media.
    if (const Config* config = Subsystems::getConfig()) {
        settings.stunMediaEnabled = config->enableStunMedia();
        settings.turnMediaEnabled = config->enableTurnMedia();
    }
    return new CompoundMediaSessionImpl(registration, mediaName, owner, callId, kbps, multi, rtp, rtcp,
                                        std::move(settings));
}

MediaSession* CreateAppsharingSession(Registration* registration, MediaSessionOwner* owner,
                                      const std::string& mediaName)
{
    // Takes no sockets and no call identifier; it shares engineTunnels with the tunnelled RTP
    // sessions.
    return new AppsharingSession(registration, owner, mediaName, appsharingSettings(owner), engineTunnels);
}

// Needs neither owner nor registration, and nothing of the engine is read for it.
MediaSession* CreateDummyMediaSession(const std::string& mediaName)
{
    return new DummyMediaSession(mediaName);
}

MediaSession* CreateDummyMediaSession(const std::string& mediaName, const std::string& transport)
{
    return new DummyMediaSession(mediaName, transport);
}
