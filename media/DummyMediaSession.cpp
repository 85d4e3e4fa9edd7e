/*
 * Since close() deletes the object, it must be created with new and not be used after that call.
 */
#include "media/DummyMediaSession.h"

#include "sdk/core/CallEndReason.h"

DummyMediaSession::DummyMediaSession(std::string mediaName, std::string transport)
    : mediaName_(std::move(mediaName)),
      transport_(std::move(transport))
{
}

void DummyMediaSession::close(CallEndReason*)
{
    delete this;
}

CallEndReason* DummyMediaSession::getFailReason()
{
    return CallEndReason::NORMAL;
}
