/*
 * Ends a joined session: a close or a media failure takes it out of this state, while a connected
 * report changes nothing. The handlers keep no data of their own; they act through the owner and
 * answer the state that follows. A relay failure is handled step by step here, while the two
 * tunnel failures share failAndRelease.
 */
#include "media/MediaSessionActiveState.h"

#include "media/MediaSessionStateOwner.h"
#include "sdk/core/CallEndReason.h"

MediaSessionState* MediaSessionActiveState::close(MediaSessionStateOwner* owner, CallEndReason* reason)
{
    // The tunnel is closed before the release is asked for; Releasing then waits for the answer.
    owner->closeMediaTunnel();
    owner->doRelease(reason);
    return Releasing;
}

MediaSessionState* MediaSessionActiveState::mediaRelayFailed(MediaSessionStateOwner* owner, const std::string& reason)
{
    warning(owner, "mediaRelayFailed",
            "Failed aquiring/relaying UDP for " + owner->getMediaName() + " in " + name() + ": " + reason);
    owner->closeMediaTunnel();
    // The call hears of the failure before the release goes out, and the same reason is told,
    // stored and sent.
    owner->mediaFailed(CallEndReason::MEDIA_CLOSED);
    owner->storeCallEndReason(CallEndReason::MEDIA_CLOSED);
    owner->doRelease(CallEndReason::MEDIA_CLOSED);
    return Releasing;
}

MediaSessionState* MediaSessionActiveState::mediaConnectionLost(MediaSessionStateOwner* owner,
                                                                const std::string& reason)
{
    warning(owner, "mediaConnectionLost",
            "Whops, " + owner->getMediaName() + " connection lost to ME in " + name() + ": " + reason);
    return failAndRelease(owner, CallEndReason::ME_TUN_CONN_FAIL);
}

MediaSessionState* MediaSessionActiveState::mediaConnectFailed(MediaSessionStateOwner* owner, const std::string& reason)
{
    warning(owner, "mediaConnectFailed", "Whops, " + owner->getMediaName() + "failed connecting to ME! " + reason);
    return failAndRelease(owner, CallEndReason::ME_TUN_CONN_FAIL);
}

MediaSessionState* MediaSessionActiveState::mediaConnected(MediaSessionStateOwner*)
{
    return this;
}
