/*
 * Declares the state that holds a session back until an outstanding answer arrives. Reserving and
 * Joining lead here on close and on relay or tunnel failures; each of the four answers overridden
 * here then ends the wait, and a repeated close changes nothing.
 */
#pragma once

#include "media/MediaSessionState.h"

#include <string>

// Closed while a reservation or join was out: its answer is awaited, then the leg released.
class MediaSessionAwaitingReleaseState : public MediaSessionState {
public:
    MediaSessionAwaitingReleaseState() : MediaSessionState("AwaitingRelease", AWAITING_RELEASE) {}

    MediaSessionState* close(MediaSessionStateOwner* owner, CallEndReason* reason) override;
    MediaSessionState* mediaReserved(MediaSessionStateOwner* owner, const std::string& hostName,
                                     const std::string& hostAddress, unsigned tcpPort, unsigned udpPort, int legId,
                                     int challenge) override;
    MediaSessionState* mediaFailedReservation(MediaSessionStateOwner* owner, const std::string& reason) override;
    MediaSessionState* mediaJoined(MediaSessionStateOwner* owner) override;
    MediaSessionState* mediaFailedJoining(MediaSessionStateOwner* owner) override;
};
