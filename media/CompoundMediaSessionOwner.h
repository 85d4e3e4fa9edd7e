#pragma once

#include "media/MediaSessionOwner.h"

#include <string>

// The owner of an ICE session: the call.
class CompoundMediaSessionOwner : public MediaSessionOwner {
public:
    // The session switched its selected path; what the call signalled no longer matches.
    virtual void mediaChanged(const std::string& mediaName) = 0;
    // Whether this side is the controlling ICE agent.
    virtual bool isControllingIce() = 0;
};
