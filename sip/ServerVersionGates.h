#pragma once

#include <optional>
#include <string>

// What the service's tunnel server supports, by the version it reports. The server versions
// that switch protocol details are fixed; a version that is empty or starts with "?" is unknown
// and taken as supporting everything.
class ServerVersionGates {
public:
    static ServerVersionGates forVersion(const std::string& version);

    // The server accepts client ICE.
    bool supportsIce = true;
    // The server supports STUN and TURN; without it the STUN manager uses its old STUN mode.
    bool supportsStunTurn = true;
    // Whether TURN requests carry the old requested-port format; unset for an unknown version,
    // which leaves the current format as it is.
    std::optional<bool> oldRequestedPortFormat;

    static constexpr const char* ICE_GATE = "2.0.0-0041";
    static constexpr const char* STUN_TURN_GATE = "1.2.1-0070";
    static constexpr const char* REQUESTED_PORT_GATE = "2.9.9-9999";
};
