/*
 * Waits for the answer to the reservation. On success it takes over the leg, opens the media path,
 * tells the call and, where allowed, joins at once; on refusal it tells the call and ends the
 * session. A close or a media failure before the answer cannot release anything, since no leg is
 * known yet, so the reason is stored and AwaitingRelease deals with the answer.
 */
#include "media/MediaSessionReservingState.h"

#include "media/MediaSessionStateOwner.h"
#include "sdk/core/CallEndReason.h"
#include "util/NumberFormat.h"

MediaSessionState* MediaSessionReservingState::close(MediaSessionStateOwner* owner, CallEndReason* reason)
{
    // AwaitingRelease reads this reason back when a leg is granted after all and has to be
    // released.
    owner->storeCallEndReason(reason);
    return AwaitingRelease;
}

MediaSessionState* MediaSessionReservingState::mediaReserved(MediaSessionStateOwner* owner, const std::string& hostName,
                                                             const std::string& hostAddress, unsigned tcpPort,
                                                             unsigned udpPort, int legId, int challenge)
{
    info(owner, "mediaReserved",
         "Media " + owner->getMediaName() + " reserved, notifying call:\nmediaHostName = " + hostName +
             ", mediaAddress = " + hostAddress + ", mediaTcpPort = " + n2s(tcpPort) +
             ", mediaUdpPort = " + n2s(udpPort) + ", legId = " + n2s(legId) + ", challenge = " + n2s(challenge));
    // The leg data come first, since the media path and the join that follow are for this leg.
    owner->setMediaLegData(hostName, hostAddress, static_cast<int>(tcpPort), static_cast<int>(udpPort), legId,
                           challenge);
    owner->openMedia();
    owner->notifyMediaReserved();
    // Asked after the call was notified, so anything the call changed in that callback already
    // counts. On no, the leg is kept in Reserved until join().
    if (!owner->canJoin())
        return Reserved;
    owner->doJoin();
    return Joining;
}

MediaSessionState* MediaSessionReservingState::mediaFailedReservation(MediaSessionStateOwner* owner,
                                                                      const std::string& reason)
{
    warning(owner, "mediaFailedReservation", "Media " + owner->getMediaName() + " failed reserving, due " + reason);
    // The call is told while the session still exists; die() comes last. No leg was granted, so no
    // release is needed.
    owner->mediaFailed(CallEndReason::RESERVE_MEDIA_FAILED);
    owner->die();
    return Idle;
}

MediaSessionState* MediaSessionReservingState::mediaRelayFailed(MediaSessionStateOwner* owner,
                                                                const std::string& reason)
{
    warning(owner, "mediaRelayFailed", "Failed aquiring/relaying UDP for " + owner->getMediaName() + ": " + reason);
    owner->mediaFailed(CallEndReason::SOCKET_FAILURE);
    owner->storeCallEndReason(CallEndReason::SOCKET_FAILURE);
    // The reservation is still out, so its answer is awaited; a leg granted late would otherwise
    // never be given back.
    return AwaitingRelease;
}

MediaSessionState* MediaSessionReservingState::mediaConnectionLost(MediaSessionStateOwner* owner,
                                                                   const std::string& reason)
{
    warning(owner, "mediaConnectionLost", "Whops, " + owner->getMediaName() + " connection to ME failed! " + reason);
    owner->mediaFailed(CallEndReason::ME_TUN_CONN_FAIL);
    owner->storeCallEndReason(CallEndReason::ME_TUN_CONN_FAIL);
    owner->closeMediaTunnel();
    return AwaitingRelease;
}

MediaSessionState* MediaSessionReservingState::mediaConnectFailed(MediaSessionStateOwner* owner,
                                                                  const std::string& reason)
{
    warning(owner, "mediaConnectFailed", "Whops, " + owner->getMediaName() + " failed connecting to ME! " + reason);
    owner->mediaFailed(CallEndReason::ME_TUN_CONN_FAIL);
    owner->storeCallEndReason(CallEndReason::ME_TUN_CONN_FAIL);
    owner->closeMediaTunnel();
    return AwaitingRelease;
}

MediaSessionState* MediaSessionReservingState::mediaConnected(MediaSessionStateOwner* owner)
{
    info(owner, "mediaConnected", "Good, connected to ME in " + name());
    // A connected tunnel does not stand in for the reservation's answer, which is still awaited.
    return this;
}
