/*
 * Waits for the answer to a join while the media tunnel may still be connecting. A good answer
 * leads to Active. If the relay or the tunnel fails first, the call is told at once, but the
 * release is left to AwaitingRelease because the join is still unanswered. A failed join is itself
 * that answer, so there the release goes out directly.
 */
#include "media/MediaSessionJoiningState.h"

#include "media/MediaSessionStateOwner.h"
#include "sdk/core/CallEndReason.h"

MediaSessionState* MediaSessionJoiningState::close(MediaSessionStateOwner* owner, CallEndReason*)
{
    info(owner, "close", "closing media " + owner->getMediaName() + " in " + name());
    // A tunnel still connecting is left alone here; Releasing and ReleasedWhileConnecting deal
    // with its outcome later.
    if (!owner->tunnelStillConnecting())
        owner->closeMediaTunnel();
    return AwaitingRelease;
}

MediaSessionState* MediaSessionJoiningState::mediaJoined(MediaSessionStateOwner*)
{
    return Active;
}

// The join's answer has come: waiting for it in AwaitingRelease would keep the leg reserved at
// the service for good. The call hears of it once; the session ends on the release's answer.
MediaSessionState* MediaSessionJoiningState::mediaFailedJoining(MediaSessionStateOwner* owner)
{
    warning(owner, "mediaFailedJoining", "Media " + owner->getMediaName() + " failed joining, releasing it");
    owner->mediaFailed(CallEndReason::JOIN_MEDIA_FAILED);
    owner->storeCallEndReason(CallEndReason::JOIN_MEDIA_FAILED);
    owner->closeMediaTunnel();
    owner->doRelease(CallEndReason::JOIN_MEDIA_FAILED);
    return Releasing;
}

MediaSessionState* MediaSessionJoiningState::mediaRelayFailed(MediaSessionStateOwner* owner, const std::string& reason)
{
    warning(owner, "mediaRelayFailed",
            "Failed aquiring/relaying UDP for " + owner->getMediaName() + " in " + name() + ": " + reason);
    owner->closeMediaTunnel();
    owner->mediaFailed(CallEndReason::MEDIA_CLOSED);
    owner->storeCallEndReason(CallEndReason::MEDIA_CLOSED);
    // Unlike in Active, no release goes out here: the join's answer must come first, and
    // AwaitingRelease acts on it.
    return AwaitingRelease;
}

MediaSessionState* MediaSessionJoiningState::mediaConnectionLost(MediaSessionStateOwner* owner,
                                                                 const std::string& reason)
{
    warning(owner, "mediaConnectionLost",
            "Whops, " + owner->getMediaName() + " connection lost to ME in " + name() + ": " + reason);
    owner->mediaFailed(CallEndReason::ME_TUN_CONN_FAIL);
    // Kept for later: the join's answer brings no reason with it, so AwaitingRelease relies on the
    // stored one.
    owner->storeCallEndReason(CallEndReason::ME_TUN_CONN_FAIL);
    owner->closeMediaTunnel();
    return AwaitingRelease;
}

MediaSessionState* MediaSessionJoiningState::mediaConnectFailed(MediaSessionStateOwner* owner,
                                                                const std::string& reason)
{
    warning(owner, "mediaConnectFailed", "Whops, " + owner->getMediaName() + "failed connecting to ME! " + reason);
    owner->mediaFailed(CallEndReason::ME_TUN_CONN_FAIL);
    owner->storeCallEndReason(CallEndReason::ME_TUN_CONN_FAIL);
    owner->closeMediaTunnel();
    return AwaitingRelease;
}

MediaSessionState* MediaSessionJoiningState::mediaConnected(MediaSessionStateOwner*)
{
    // The tunnel is up before the join is answered; it takes mediaJoined to reach Active.
    return this;
}
