#pragma once

#include "net/InetAddr.h"
#include "stun/UdpNatType.h"

#include <string>
#include <vector>

class StunClock;
class UdpPortManager;

// What the STUN, TURN and tunnel-relayed sessions read of the engine, taken once when the
// session is made (the factory fills it from the configuration and the STUN manager); tests
// fill it by hand.
struct StunMediaSettings {
    // Below this the refresh would flood the far end.
    static constexpr unsigned MIN_REFRESH_SECONDS = 1;

    // The softphone's first RTP datagram goes out with its marker bit set.
    bool forceRtpMarkerBit = true;
    // Period of the NAT binding refresh towards the far end.
    unsigned refreshBindingSeconds = 15;
    // The STUN server list text the agents of the public sockets are made with.
    std::string stunServers;
    // Where the gathering probes go.
    InetAddr activeStunServer;
    // Resolved TURN servers, best first.
    std::vector<InetAddr> turnServers;
    UdpNatType natType = Unknown;
    bool alwaysTunnelMedia = false;
    // The service's placeholder host name of relayed media.
    std::string publicHost;
    // What a sender on a socket bound to every address reports as its own, never 0.0.0.0:
    // towards the softphone the address it is offered (SoftphoneMediaAddress), towards the far end
    // the host's own address (as NetUtil::getLocalAddress gives it: 0.0.0.0 on a host with
    // loopback only), else loopback. Empty: the host's own address, asked when first needed.
    std::string softphoneAddress;
    std::string hostAddress;
    // Source of the sockets a session reserves itself; null: none can be reserved.
    UdpPortManager* ports = nullptr;
    // The waits of probes and refreshes; null: the engine reactor's timers. Not owned.
    StunClock* clock = nullptr;
    // Shortens every wait of the TURN protocol by this factor: 1 in the engine.
    unsigned turnTimeDivisor = 1;
};
