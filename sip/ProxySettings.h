#pragma once

#include <string>

// What the proxy's transactions read of the settings, taken once for each message the proxy
// dispatches: a transaction sees the settings of the moment its request arrived.
struct ProxySettings {
    // The Server header's product name; empty: no Server header.
    std::string productName;
    bool iceEnabled = false;
    // "auto", "tcp", "udp", "tunneled", ...
    std::string signalingMode = "auto";
    unsigned maxUdpPacketSize = 1300;
    // The engine's service mode is locked: nothing is filed as open.
    bool serviceLocked = false;
    bool onlyAcceptSipFromLocalHost = false;
    // How long a REGISTER waits for the control tunnel to come up.
    double holdSeconds = 5.0;
    // How long a request through the control tunnel waits for its final answer (64 * T1): the
    // stack's timers do not see that road.
    double tunnelAnswerSeconds = 32.0;

    // What the registrations read: the user limit, the Path they add, and whether the server may
    // hear that the client can use STUN.
    int maxUsers = 3;
    bool registerWithPath = true;
    bool stunMediaEnabled = false;
    bool turnMediaEnabled = false;
    bool tunnelForced = false;
    bool udpSupported = false;
    // The STUN manager's NAT type (UdpNatType).
    int natType = 0;
};
