#pragma once

#include "media/IceState.h"

class TransportPair;

// Hears the outcome of each check of a pair (the check list). Called as the pair's last act: the
// listener may delete the pair inside the call.
class IceStateListener {
public:
    virtual ~IceStateListener() = default;
    virtual void iceStateChange(TransportPair* pair, e_IceState state) = 0;
};
