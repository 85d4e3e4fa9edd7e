/*
 * Builds the state instances that sessions share, maps ids to them, and supplies the default
 * handlers and two release sequences for the states to use. A handler's return value is the next
 * state, so a caller must take it over for a move to happen. The instances hold only a name and an
 * id; whatever belongs to one session is reached through the owner passed to each call.
 */
#include "media/MediaSessionState.h"

#include "media/MediaSessionActiveState.h"
#include "media/MediaSessionAwaitingReleaseState.h"
#include "media/MediaSessionIdleState.h"
#include "media/MediaSessionJoiningState.h"
#include "media/MediaSessionReleasedWhileConnectingState.h"
#include "media/MediaSessionReleasingState.h"
#include "media/MediaSessionReservedState.h"
#include "media/MediaSessionReservingState.h"
#include "media/MediaSessionStateOwner.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const MediaSessionState::CLASSNAME = "MediaSessionState";

namespace {

// Made at load time in the order of their ids, kept for the life of the process.
MediaSessionIdleState idleState;
MediaSessionReservingState reservingState;
MediaSessionReservedState reservedState;
MediaSessionJoiningState joiningState;
MediaSessionActiveState activeState;
MediaSessionAwaitingReleaseState awaitingReleaseState;
MediaSessionReleasingState releasingState;
MediaSessionReleasedWhileConnectingState releasedWhileConnectingState;

} // namespace

// Objects of one source file are initialised from top to bottom, so these pointers stay below the
// instances they point to. The language gives initialisers in other source files no such order.
MediaSessionState* const MediaSessionState::Idle = &idleState;
MediaSessionState* const MediaSessionState::Reserving = &reservingState;
MediaSessionState* const MediaSessionState::Reserved = &reservedState;
MediaSessionState* const MediaSessionState::Joining = &joiningState;
MediaSessionState* const MediaSessionState::Active = &activeState;
MediaSessionState* const MediaSessionState::AwaitingRelease = &awaitingReleaseState;
MediaSessionState* const MediaSessionState::Releasing = &releasingState;
MediaSessionState* const MediaSessionState::ReleasedWhileConnecting = &releasedWhileConnectingState;

MediaSessionState::MediaSessionState(std::string name, Id id) : name_(std::move(name)), id_(id) {}

// The id is used as an index without a range check, so the names must keep the order of the enum:
// AWAITING_RELEASE is 5 and picks the sixth entry, "AwaitingRelease".
const char* MediaSessionState::nameOf(Id id)
{
    static const char* const names[] = {"Idle",   "Reserving",       "Reserved",  "Joining",
                                        "Active", "AwaitingRelease", "Releasing", "ReleasedWhileConnecting"};
    return names[id];
}

// The same order rule holds here: of(id)->id() equals id only while this table, the enum and the
// constructors agree. A new state needs an entry in both tables.
MediaSessionState* MediaSessionState::of(Id id)
{
    static MediaSessionState* const states[] = {Idle,   Reserving,       Reserved,  Joining,
                                                Active, AwaitingRelease, Releasing, ReleasedWhileConnecting};
    return states[id];
}

// This and the handlers down to mediaRelayFailed touch neither owner nor arguments, so an event
// that comes late or in the wrong state costs nothing.
MediaSessionState* MediaSessionState::init(MediaSessionStateOwner*)
{
    return this;
}

MediaSessionState* MediaSessionState::join(MediaSessionStateOwner*)
{
    return this;
}

MediaSessionState* MediaSessionState::mediaReserved(MediaSessionStateOwner*, const std::string&, const std::string&,
                                                    unsigned, unsigned, int, int)
{
    return this;
}

MediaSessionState* MediaSessionState::mediaFailedReservation(MediaSessionStateOwner*, const std::string&)
{
    return this;
}

MediaSessionState* MediaSessionState::mediaJoined(MediaSessionStateOwner*)
{
    return this;
}

MediaSessionState* MediaSessionState::mediaFailedJoining(MediaSessionStateOwner*)
{
    return this;
}

MediaSessionState* MediaSessionState::mediaReleasedOk(MediaSessionStateOwner*)
{
    return this;
}

MediaSessionState* MediaSessionState::mediaFailedReleasing(MediaSessionStateOwner*)
{
    return this;
}

MediaSessionState* MediaSessionState::mediaConnectFailed(MediaSessionStateOwner*, const std::string&)
{
    return this;
}

MediaSessionState* MediaSessionState::mediaConnected(MediaSessionStateOwner*)
{
    return this;
}

MediaSessionState* MediaSessionState::mediaConnectionLost(MediaSessionStateOwner*, const std::string&)
{
    return this;
}

MediaSessionState* MediaSessionState::mediaRelayFailed(MediaSessionStateOwner*, const std::string&)
{
    return this;
}

void MediaSessionState::info(MediaSessionStateOwner* owner, const char* method, const std::string& text) const
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, method, owner->getMediaName(), text);
}

void MediaSessionState::warning(MediaSessionStateOwner* owner, const char* method, const std::string& text) const
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, method, owner->getMediaName(), text);
}

// Reports the failure to the call, then requests the release with the same reason, and closes the
// tunnel whether or not it still connects. The session only moves if the calling handler passes
// Releasing on as its own answer.
MediaSessionState* MediaSessionState::failAndRelease(MediaSessionStateOwner* owner, CallEndReason* reason) const
{
    owner->mediaFailed(reason);
    owner->doRelease(reason);
    owner->closeMediaTunnel();
    return Releasing;
}

// Unlike failAndRelease this does not report a failure to the call, and it leaves a tunnel that is
// still connecting open.
MediaSessionState* MediaSessionState::releaseWithStoredReason(MediaSessionStateOwner* owner) const
{
    if (!owner->tunnelStillConnecting())
        owner->closeMediaTunnel();
    // The stored reason may be null, and doRelease then receives null.
    owner->doRelease(owner->getStoredCallEndReason());
    return Releasing;
}
