#pragma once

#include <string>

class CallEndReason;
class MediaSessionStateOwner;

// A state of the media leg of a server-relayed session: reserve the leg, open the media path,
// tell the call, join, run, release, die. One stateless instance per state serves every
// session; each handler acts on the session through its owner interface and answers the next
// state. A handler a state does not define leaves the session where it is, silently. Sessions
// move through MediaLegMachine, which holds the one table of allowed moves.
class MediaSessionState {
public:
    static const char* const CLASSNAME;

    enum Id { IDLE, RESERVING, RESERVED, JOINING, ACTIVE, AWAITING_RELEASE, RELEASING, RELEASED_WHILE_CONNECTING };
    static const char* nameOf(Id id);
    static MediaSessionState* of(Id id);

    static MediaSessionState* const Idle;
    static MediaSessionState* const Reserving;
    static MediaSessionState* const Reserved;
    static MediaSessionState* const Joining;
    static MediaSessionState* const Active;
    static MediaSessionState* const AwaitingRelease;
    static MediaSessionState* const Releasing;
    static MediaSessionState* const ReleasedWhileConnecting;

    MediaSessionState(const MediaSessionState&) = delete;
    MediaSessionState& operator=(const MediaSessionState&) = delete;

    const std::string& name() const { return name_; }
    Id id() const { return id_; }

    virtual MediaSessionState* init(MediaSessionStateOwner* owner);
    virtual MediaSessionState* join(MediaSessionStateOwner* owner);
    virtual MediaSessionState* close(MediaSessionStateOwner* owner, CallEndReason* reason) = 0;
    virtual MediaSessionState* mediaReserved(MediaSessionStateOwner* owner, const std::string& hostName,
                                             const std::string& hostAddress, unsigned tcpPort, unsigned udpPort,
                                             int legId, int challenge);
    virtual MediaSessionState* mediaFailedReservation(MediaSessionStateOwner* owner, const std::string& reason);
    virtual MediaSessionState* mediaJoined(MediaSessionStateOwner* owner);
    virtual MediaSessionState* mediaFailedJoining(MediaSessionStateOwner* owner);
    virtual MediaSessionState* mediaReleasedOk(MediaSessionStateOwner* owner);
    virtual MediaSessionState* mediaFailedReleasing(MediaSessionStateOwner* owner);
    virtual MediaSessionState* mediaConnectFailed(MediaSessionStateOwner* owner, const std::string& reason);
    virtual MediaSessionState* mediaConnected(MediaSessionStateOwner* owner);
    virtual MediaSessionState* mediaConnectionLost(MediaSessionStateOwner* owner, const std::string& reason);
    virtual MediaSessionState* mediaRelayFailed(MediaSessionStateOwner* owner, const std::string& reason);

protected:
    MediaSessionState(std::string name, Id id);
    virtual ~MediaSessionState() = default;

    // The trace lines of the states, with the session's media name as their object id.
    void info(MediaSessionStateOwner* owner, const char* method, const std::string& text) const;
    void warning(MediaSessionStateOwner* owner, const char* method, const std::string& text) const;
    // The release after a failed media path, reported to the call once.
    MediaSessionState* failAndRelease(MediaSessionStateOwner* owner, CallEndReason* reason) const;
    // The tunnel is closed unless it still connects; then the stored reason's release.
    MediaSessionState* releaseWithStoredReason(MediaSessionStateOwner* owner) const;

private:
    const std::string name_;
    const Id id_;
};
