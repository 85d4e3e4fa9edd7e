/*
 * Starts a session by asking for a reservation and moving on to Reserving. Ended sessions return
 * here too, so a tunnel that connects in this state has no session to serve and is closed.
 */
#include "media/MediaSessionIdleState.h"

#include "media/MediaSessionStateOwner.h"

MediaSessionState* MediaSessionIdleState::init(MediaSessionStateOwner* owner)
{
    owner->doReserve();
    return Reserving;
}

MediaSessionState* MediaSessionIdleState::close(MediaSessionStateOwner*, CallEndReason*)
{
    return this;
}

MediaSessionState* MediaSessionIdleState::mediaConnected(MediaSessionStateOwner* owner)
{
    warning(owner, "mediaConnected", "Connected " + owner->getMediaName() + " in Idle? Closing media tunnel");
    owner->closeMediaTunnel();
    return this;
}
