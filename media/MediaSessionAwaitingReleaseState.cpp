/*
 * Finishes a session that was closed or failed while a request to the service was unanswered. A
 * granted reservation or a join answer, good or bad, leads to the release of the leg; a refused
 * reservation leaves nothing to release, so the session ends at once.
 */
#include "media/MediaSessionAwaitingReleaseState.h"

#include "media/MediaSessionStateOwner.h"
#include "sdk/core/CallEndReason.h"

MediaSessionState* MediaSessionAwaitingReleaseState::close(MediaSessionStateOwner*, CallEndReason*)
{
    // The end is already under way; a second close neither replaces the stored reason nor sends
    // anything.
    return this;
}

// The fresh leg goes back at once; its media path is never opened and the call is not told.
MediaSessionState* MediaSessionAwaitingReleaseState::mediaReserved(MediaSessionStateOwner* owner,
                                                                   const std::string& hostName,
                                                                   const std::string& hostAddress, unsigned tcpPort,
                                                                   unsigned udpPort, int legId, int challenge)
{
    // The owner learns the leg only from this answer, so its data are set before the release is
    // asked for.
    owner->setMediaLegData(hostName, hostAddress, static_cast<int>(tcpPort), static_cast<int>(udpPort), legId,
                           challenge);
    owner->doRelease(owner->getStoredCallEndReason());
    return Releasing;
}

MediaSessionState* MediaSessionAwaitingReleaseState::mediaFailedReservation(MediaSessionStateOwner* owner,
                                                                            const std::string& reason)
{
    info(owner, "mediaFailedReservation",
         "Media " + owner->getMediaName() + " failed (" + reason +
             ") reservation just when I was to close it. No problem");
    // No leg was granted, so there is no release to send and no further answer to wait for.
    owner->die();
    return Idle;
}

MediaSessionState* MediaSessionAwaitingReleaseState::mediaJoined(MediaSessionStateOwner* owner)
{
    return releaseWithStoredReason(owner);
}

MediaSessionState* MediaSessionAwaitingReleaseState::mediaFailedJoining(MediaSessionStateOwner* owner)
{
    // A failed join still leaves the leg reserved, so it is released just as after a good one.
    return releaseWithStoredReason(owner);
}
