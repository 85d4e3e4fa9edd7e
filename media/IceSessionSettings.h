#pragma once

#include "media/StunMediaSettings.h"

class Reactor;

// What an ICE session reads of the engine, taken once when it is made (the factory fills it from
// the configuration and the STUN manager; tests fill it by hand).
struct IceSessionSettings {
    // Given to every sub-session; its clock also times the check list's grace.
    StunMediaSettings media;
    // Whether host candidates get server-reflexive companions through the STUN server.
    bool stunMediaEnabled = false;
    // Whether a session without registration may relay through a TURN server.
    bool turnMediaEnabled = false;
    // Null: the process default.
    Reactor* reactor = nullptr;
};
