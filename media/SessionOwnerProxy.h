#pragma once

#include "media/MediaSessionOwner.h"

#include <string>

class SessionOwnerProxyListener;

// The owner one sub-session of an ICE session sees: the call's questions go to the call, the
// reports to the ICE session with this proxy as the sub-session's mark.
class SessionOwnerProxy : public MediaSessionOwner {
public:
    // Neither is owned; `session` is the ICE session.
    SessionOwnerProxy(MediaSessionOwner* call, SessionOwnerProxyListener* listener, MediaSession* session)
        : call_(call),
          listener_(listener),
          session_(session)
    {
    }

    std::string getCallIdentifier() override;
    std::string getRemoteUser() override;
    std::string getInitiator() override;
    void mediaReserved(const std::string& mediaName) override;
    void mediaFailed(MediaSession* session, CallEndReason* reason) override;
    void mediaConnected(const std::string& mediaName) override;
    void mediaDisconnected(const std::string& mediaName, CallEndReason* reason) override;

    MediaSession* getSession() const { return session_; }

private:
    MediaSessionOwner* call_;
    SessionOwnerProxyListener* listener_;
    MediaSession* session_;
};
