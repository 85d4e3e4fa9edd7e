#pragma once

#include <string>

// Where a relay towards the softphone tells it to send (the address of the SDP the softphone
// gets) and which address the relay's sockets bind. The softphone must be able to reach the
// address offered: the configured media address, else the configured local address, else the
// local address on which the softphone's SIP reached the engine (loopback for a softphone on this
// host), else the host's own address, else loopback. Never 0.0.0.0, which a softphone reads as
// "no media". The sockets bind the configured local address when there is one, so that an engine
// kept to one address listens on no other; else every address.
struct SoftphoneMediaAddress {
    // Read once per session by the factory; empty when not configured.
    struct Settings {
        std::string localMediaAddress;
        std::string localAddress;
    };

    // sipArrival and hostAddress may be empty or 0.0.0.0 (not known).
    static SoftphoneMediaAddress choose(const Settings& settings, const std::string& sipArrival,
                                        const std::string& hostAddress);

    std::string offered;
    // Empty: every address.
    std::string bound;
};
