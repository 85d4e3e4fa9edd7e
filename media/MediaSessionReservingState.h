/*
 * Declares the handlers of a session that has sent its reservation and waits for the answer.
 * Besides that answer and a close, it handles reports on the media path. Events it does not
 * override, such as join or mediaJoined, fall to the base handlers, which answer this and keep the
 * session here.
 */
#pragma once

#include "media/MediaSessionState.h"

#include <string>

// The reservation is out.
class MediaSessionReservingState : public MediaSessionState {
public:
    // The id has to match this state's position in the base's tables, because nameOf and of index
    // by it.
    MediaSessionReservingState() : MediaSessionState("Reserving", RESERVING) {}

    MediaSessionState* close(MediaSessionStateOwner* owner, CallEndReason* reason) override;
    MediaSessionState* mediaReserved(MediaSessionStateOwner* owner, const std::string& hostName,
                                     const std::string& hostAddress, unsigned tcpPort, unsigned udpPort, int legId,
                                     int challenge) override;
    MediaSessionState* mediaFailedReservation(MediaSessionStateOwner* owner, const std::string& reason) override;
    MediaSessionState* mediaRelayFailed(MediaSessionStateOwner* owner, const std::string& reason) override;
    MediaSessionState* mediaConnectionLost(MediaSessionStateOwner* owner, const std::string& reason) override;
    MediaSessionState* mediaConnectFailed(MediaSessionStateOwner* owner, const std::string& reason) override;
    MediaSessionState* mediaConnected(MediaSessionStateOwner* owner) override;
};
