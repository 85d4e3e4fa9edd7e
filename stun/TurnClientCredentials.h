#pragma once

#include "stun/stun.h"

#include <string>

// The TURN account every request is signed with, read from the engine's configuration at the
// moment of use, so that credentials set through the API apply to the next request.
class TurnClientCredentials {
public:
    TurnClientCredentials() = delete;

    // The integrity key: the configured password hash read as hex. False without a
    // configuration, or when the hash is empty, not hex or too long for the key slot.
    static bool key(ourstun::StunAtrString& out);
    // The user name, cut to what the USERNAME slot holds; empty without a configuration.
    static ourstun::StunAtrString user();
};
