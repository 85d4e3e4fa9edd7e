#include "media/MediaSessionFactory.h"

#include "media/AppsharingSession.h"
#include "media/DirectRtpSession.h"
#include "media/DummyMediaSession.h"
#include "media/EngineMediaTunnels.h"
#include "media/PendingSessionKinds.h"
#include "media/SocketDisposer.h"
#include "media/TunneledRtpSession.h"
#include "net/UdpSocket.h"
#include "sdk/core/Config.h"
#include "sdk/core/Subsystems.h"
#include "sdk/core/UdpPortManager.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

namespace {

const char* const CLASSNAME = "MediaSessionFactory";

// Read once per session: the placeholder host name the service's relayed media go by.
std::string publicHostName()
{
    const Config* config = Subsystems::getConfig();
    return config != nullptr ? config->getPseudoHostName() : Config::defaultText("pseudoHostName");
}

// Holds nothing: it finds the engine's tunnel manager of the moment.
EngineMediaTunnels engineTunnels;

AppsharingSession::Settings appsharingSettings()
{
    const Config* config = Subsystems::getConfig();
    return {config != nullptr ? AppsharingSession::listenAddressFor(config->getApplicationSharingPort(),
                                                                    config->getOnlyAcceptSipFromLocalHost())
                              : AppsharingSession::listenAddressFor(0, true)};
}

void takeSocketPair(UdpSocket*& rtp, UdpSocket*& rtcp)
{
    if (rtp != nullptr && rtcp != nullptr)
        return;
    SocketDisposer::dispose(rtp);
    SocketDisposer::dispose(rtcp);
    rtp = nullptr;
    rtcp = nullptr;
    UdpPortManager* ports = Subsystems::getUdpPortManager();
    if (ports == nullptr || !ports->getConsecutiveUdpSockets(&rtp, &rtcp)) {
        rtp = nullptr;
        rtcp = nullptr;
    }
}

// The sockets go with the session that is not made.
MediaSession* pending(const char* kind, UdpSocket* rtp = nullptr, UdpSocket* rtcp = nullptr)
{
    SocketDisposer::dispose(rtp);
    SocketDisposer::dispose(rtcp);
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::SEVERE, "create", kind,
              std::string("ERROR: No ") + kind + " session kind in this engine");
    return nullptr;
}

} // namespace

MediaSession* CreateDirectRtpSession(Registration* registration, const std::string& mediaName, MediaSessionOwner* owner,
                                     const std::string& callId, UdpSocket* rtp, UdpSocket* rtcp)
{
    return new DirectRtpSession(registration, mediaName, owner, callId, rtp, rtcp, publicHostName());
}

MediaSession* CreateTunneledRtpSession(Registration* registration, const std::string& mediaName,
                                       MediaSessionOwner* owner, const std::string& callId, unsigned kbps, bool multi,
                                       UdpSocket* rtp, UdpSocket* rtcp, bool forIce)
{
    if (forIce) {
        PendingSessionKinds* kinds = PendingSessionKinds::installed();
        return kinds != nullptr ? kinds->createTunneledRtpSessionForIce(registration, mediaName, owner, callId, kbps,
                                                                        multi, rtp, rtcp)
                                : pending("tunneled-for-ice", rtp, rtcp);
    }
    takeSocketPair(rtp, rtcp);
    return new TunneledRtpSession(registration, mediaName, owner, callId, kbps, multi, rtp, rtcp, engineTunnels,
                                  publicHostName());
}

MediaSession* CreateStunnedRtpSession(const std::string& mediaName, MediaSessionOwner* owner, const std::string& callId,
                                      UdpSocket* rtp, UdpSocket* rtcp)
{
    PendingSessionKinds* kinds = PendingSessionKinds::installed();
    return kinds != nullptr ? kinds->createStunnedRtpSession(mediaName, owner, callId, rtp, rtcp)
                            : pending("stunned", rtp, rtcp);
}

MediaSession* CreateTurnedRtpSession(const std::string& mediaName, MediaSessionOwner* owner, const std::string& callId,
                                     UdpSocket* rtp, UdpSocket* rtcp)
{
    PendingSessionKinds* kinds = PendingSessionKinds::installed();
    return kinds != nullptr ? kinds->createTurnedRtpSession(mediaName, owner, callId, rtp, rtcp)
                            : pending("turned", rtp, rtcp);
}

MediaSession* CreateAppsharingSession(Registration* registration, MediaSessionOwner* owner,
                                      const std::string& mediaName)
{
    return new AppsharingSession(registration, owner, mediaName, appsharingSettings(), engineTunnels);
}

MediaSession* CreateDummyMediaSession(const std::string& mediaName)
{
    return new DummyMediaSession(mediaName);
}

MediaSession* CreateDummyMediaSession(const std::string& mediaName, const std::string& transport)
{
    return new DummyMediaSession(mediaName, transport);
}
