/*
 * Holds a reserved leg until the owner asks for the join. No answer from the service is
 * outstanding here, so close and the failures can ask for the release at once, without the wait in
 * AwaitingRelease that Reserving and Joining need.
 */
#include "media/MediaSessionReservedState.h"

#include "media/MediaSessionStateOwner.h"
#include "sdk/core/CallEndReason.h"

MediaSessionState* MediaSessionReservedState::join(MediaSessionStateOwner* owner)
{
    // The same step Reserving takes by itself when canJoin() says yes.
    owner->doJoin();
    return Joining;
}

MediaSessionState* MediaSessionReservedState::close(MediaSessionStateOwner* owner, CallEndReason* reason)
{
    owner->doRelease(reason);
    return Releasing;
}

MediaSessionState* MediaSessionReservedState::mediaRelayFailed(MediaSessionStateOwner* owner, const std::string& reason)
{
    warning(owner, "mediaRelayFailed", "Failed aquiring/relaying UDP for " + owner->getMediaName() + ": " + reason);
    owner->closeMediaTunnel();
    // The call is told before the release goes out, and the reason is also stored, so the owner
    // can still give it afterwards.
    owner->mediaFailed(CallEndReason::MEDIA_CLOSED);
    owner->storeCallEndReason(CallEndReason::MEDIA_CLOSED);
    owner->doRelease(CallEndReason::MEDIA_CLOSED);
    return Releasing;
}

MediaSessionState* MediaSessionReservedState::mediaConnectionLost(MediaSessionStateOwner* owner,
                                                                  const std::string& reason)
{
    warning(owner, "mediaConnectionLost",
            "Whops, " + owner->getMediaName() + "connection lost to ME in " + name() + ": " + reason);
    return failAndRelease(owner, CallEndReason::ME_TUN_CONN_FAIL);
}

MediaSessionState* MediaSessionReservedState::mediaConnectFailed(MediaSessionStateOwner* owner,
                                                                 const std::string& reason)
{
    warning(owner, "mediaConnectFailed", "Whops, " + owner->getMediaName() + "failed connecting to ME! " + reason);
    return failAndRelease(owner, CallEndReason::ME_TUN_CONN_FAIL);
}

MediaSessionState* MediaSessionReservedState::mediaConnected(MediaSessionStateOwner*)
{
    // The tunnel was opened when the reservation was granted, so it may connect while the join is
    // held back; this does not start the join.
    return this;
}
