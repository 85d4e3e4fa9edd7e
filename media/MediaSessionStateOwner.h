#pragma once

#include <string>

class CallEndReason;

// What the media leg states (MediaSessionState) do to their session. Each request's answer
// comes back later through the session's leg handlers.
class MediaSessionStateOwner {
public:
    virtual ~MediaSessionStateOwner() = default;
    // Sends the reservation; answered by mediaReserved or mediaFailedReservation.
    virtual void doReserve() = 0;
    // Whether the leg may be joined right after the reservation.
    virtual bool canJoin() = 0;
    // Sends the join; answered by mediaJoined or mediaFailedJoining.
    virtual void doJoin() = 0;
    // Opens the media path of the reserved leg.
    virtual void openMedia() = 0;
    virtual void setMediaLegData(const std::string& hostName, const std::string& hostAddress, int tcpPort, int udpPort,
                                 int legId, int challenge) = 0;
    virtual const std::string& getMediaName() const = 0;
    virtual void notifyMediaReserved() = 0;
    // Tells the call that the stream failed.
    virtual void mediaFailed(CallEndReason* reason) = 0;
    // Sends the release; answered by mediaReleasedOk or mediaFailedReleasing.
    virtual void doRelease(CallEndReason* reason) = 0;
    virtual void closeMediaTunnel() = 0;
    virtual void storeCallEndReason(CallEndReason* reason) = 0;
    // Null when none was stored.
    virtual CallEndReason* getStoredCallEndReason() = 0;
    virtual bool tunnelStillConnecting() = 0;
    // Has the session deleted on a later reactor pass.
    virtual void die() = 0;
};
