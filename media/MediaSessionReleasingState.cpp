/*
 * Waits for the answer to the release and then ends the session. A failed release counts as a good
 * one. With a tunnel still connecting, either answer leads to ReleasedWhileConnecting instead, so
 * the session does not die before that attempt reports.
 */
#include "media/MediaSessionReleasingState.h"

#include "media/MediaSessionStateOwner.h"

MediaSessionState* MediaSessionReleasingState::close(MediaSessionStateOwner*, CallEndReason*)
{
    // The release is already out; a second one is not sent.
    return this;
}

MediaSessionState* MediaSessionReleasingState::mediaReleasedOk(MediaSessionStateOwner* owner)
{
    if (owner->tunnelStillConnecting())
        return ReleasedWhileConnecting;
    owner->die();
    return Idle;
}

MediaSessionState* MediaSessionReleasingState::mediaFailedReleasing(MediaSessionStateOwner* owner)
{
    if (owner->tunnelStillConnecting()) {
        warning(owner, "mediaFailedReleasing",
                "Failed releasing " + owner->getMediaName() + ", hold myself while media tunnel is still connecting.");
        return ReleasedWhileConnecting;
    }
    warning(owner, "mediaFailedReleasing", "What? Failed releasing " + owner->getMediaName() + "? Take it as yes.");
    owner->die();
    return Idle;
}

MediaSessionState* MediaSessionReleasingState::mediaConnected(MediaSessionStateOwner* owner)
{
    warning(owner, "mediaConnected", "Wow, " + owner->getMediaName() + " late connected in " + name() + ". Releasing");
    owner->closeMediaTunnel();
    // The session stays, as the release's answer is still to come and ends it.
    return this;
}
