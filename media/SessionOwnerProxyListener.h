#pragma once

#include <string>

class CallEndReason;
class MediaSession;
class SessionOwnerProxy;

// The ICE session as its sub-sessions' reports reach it: the proxy tells which sub-session spoke.
// The same rules hold as for MediaSessionOwner.
class SessionOwnerProxyListener {
public:
    virtual ~SessionOwnerProxyListener() = default;
    virtual void mediaReserved(SessionOwnerProxy* proxy, const std::string& mediaName) = 0;
    virtual void mediaFailed(SessionOwnerProxy* proxy, MediaSession* session, CallEndReason* reason) = 0;
    virtual void mediaConnected(SessionOwnerProxy* proxy, const std::string& mediaName) = 0;
    virtual void mediaDisconnected(SessionOwnerProxy* proxy, const std::string& mediaName, CallEndReason* reason) = 0;
};
