/*
 * Extends the plain media session with pure virtual ICE operations: credentials in both
 * directions, the state and outcome of the connectivity checks, and the candidates the peer
 * selected.
 */
#pragma once

#include "media/AlternateMediaAddress.h"
#include "media/MediaSession.h"

#include <string>
#include <vector>

// A media session of an ICE stream, with the ICE operations the call uses for SDP.
class CompoundMediaSession : public MediaSession {
public:
    // Lets a caller that holds a plain MediaSession reach the ICE operations without a dynamic
    // cast.
    CompoundMediaSession* asCompoundMediaSession() override { return this; }

    virtual std::string getLocalIceUFrag() const = 0;
    virtual std::string getLocalIcePass() const = 0;
    virtual void setRemoteIceUFrag(const std::string& ufrag) = 0;
    virtual void setRemoteIcePass(const std::string& password) = 0;
    virtual bool isCheckCompleted() const = 0;
    virtual std::vector<AlternateMediaAddress> getValidRemoteAlternates() = 0;
    virtual void setSelectedByRemoteLocalAlternate(const std::vector<AlternateMediaAddress>& selected) = 0;
    virtual bool areSignalledCandidatesUsed() = 0;
    virtual std::string toString() = 0;
};
