/*
 * Keeps a session alive after its release was answered, until the tunnel attempt has ended too.
 * Whatever the outcome, the session then dies and goes to Idle.
 */
#include "media/MediaSessionReleasedWhileConnectingState.h"

#include "media/MediaSessionStateOwner.h"

MediaSessionState* MediaSessionReleasedWhileConnectingState::close(MediaSessionStateOwner*, CallEndReason*)
{
    return this;
}

MediaSessionState* MediaSessionReleasedWhileConnectingState::mediaConnectFailed(MediaSessionStateOwner* owner,
                                                                                const std::string&)
{
    owner->die();
    return Idle;
}

MediaSessionState* MediaSessionReleasedWhileConnectingState::mediaConnected(MediaSessionStateOwner* owner)
{
    // This tunnel came up too late to be used and is closed before the session dies; the other two
    // outcomes leave none to close.
    owner->closeMediaTunnel();
    owner->die();
    return Idle;
}

MediaSessionState* MediaSessionReleasedWhileConnectingState::mediaConnectionLost(MediaSessionStateOwner* owner,
                                                                                 const std::string&)
{
    owner->die();
    return Idle;
}
