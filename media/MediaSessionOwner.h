#pragma once

#include <string>

class CallEndReason;
class MediaSession;

// What a media session tells its call (or the ICE session's per-sub-session proxy), on the
// engine thread, from its own callbacks and from the operations the call invokes. No callback
// may delete the session. The call ends a session with MediaSession::close, and may do so inside
// any of them, except as said of mediaFailed.
class MediaSessionOwner {
public:
    virtual ~MediaSessionOwner() = default;
    virtual std::string getCallIdentifier() = 0;
    // Passed with leg requests.
    virtual std::string getRemoteUser() = 0;
    // The call's initiator, passed with join requests.
    virtual std::string getInitiator() = 0;
    // The engine's local address on which the softphone's SIP arrives, where a relay towards the
    // softphone can be reached; empty when not known.
    virtual std::string getSipArrivalAddress() { return {}; }
    // The stream's media is reserved.
    virtual void mediaReserved(const std::string& mediaName) = 0;
    // The session failed; the call replaces it or ends. From here the session ends itself: the
    // call forgets it and never touches it again. Closing it inside this callback is allowed
    // and harmless; closing it later is not: it may be gone by then.
    virtual void mediaFailed(MediaSession* session, CallEndReason* reason) = 0;
    virtual void mediaConnected(const std::string& mediaName) = 0;
    virtual void mediaDisconnected(const std::string& mediaName, CallEndReason* reason) = 0;
};
