/*
 * Forwards a sub-session's questions to the call and its reports to the listener, adding this so
 * that the listener can tell which sub-session spoke.
 */
#include "media/SessionOwnerProxy.h"

#include "media/SessionOwnerProxyListener.h"

// Without a call the three questions answer an empty string. The reports have no such check, so
// listener_ must not be null.
std::string SessionOwnerProxy::getCallIdentifier()
{
    return call_ != nullptr ? call_->getCallIdentifier() : std::string();
}

std::string SessionOwnerProxy::getRemoteUser()
{
    return call_ != nullptr ? call_->getRemoteUser() : std::string();
}

std::string SessionOwnerProxy::getInitiator()
{
    return call_ != nullptr ? call_->getInitiator() : std::string();
}

void SessionOwnerProxy::mediaReserved(const std::string& mediaName)
{
    listener_->mediaReserved(this, mediaName);
}

void SessionOwnerProxy::mediaFailed(MediaSession* session, CallEndReason* reason)
{
    listener_->mediaFailed(this, session, reason);
}

void SessionOwnerProxy::mediaConnected(const std::string& mediaName)
{
    listener_->mediaConnected(this, mediaName);
}

void SessionOwnerProxy::mediaDisconnected(const std::string& mediaName, CallEndReason* reason)
{
    listener_->mediaDisconnected(this, mediaName, reason);
}
