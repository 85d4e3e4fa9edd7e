#pragma once

#include "net/InetAddr.h"

#include <string>

// One ICE candidate: a transport address at which the RTP (component 1) or RTCP (component 2)
// side of a media stream can be reached, with what an SDP candidate line carries. A plain value,
// copied freely; engine thread only.
class AlternateMediaAddress {
public:
    // The candidate types as this engine writes them; the type tests ignore case.
    static constexpr const char* HOST = "host";
    static constexpr const char* SERVER_REFLEXIVE = "srflx";
    static constexpr const char* PEER_REFLEXIVE = "prflx";
    static constexpr const char* RELAY = "relay";
    // Reached through the tunnel service's media relay.
    static constexpr const char* TUNNEL = "tessar";
    static constexpr const char* NATIVE = "native";

    // The empty candidate: empty texts, zero numbers, transport "UDP".
    AlternateMediaAddress() = default;
    // Note the order: address and port before priority, type before transport. A priority of 0
    // is computed from the type (calcPrio); any other is kept.
    AlternateMediaAddress(const std::string& foundation, unsigned component, const std::string& address, unsigned port,
                          unsigned priority, const std::string& type, const std::string& transport,
                          const std::string& relatedAddress, unsigned relatedPort);

    // Sets a priority of 0 to the RFC 5245 value with local preference 65535:
    // (type preference << 24) + (1 << 24) - component. A non-zero priority stays.
    void calcPrio();
    // The priority this component would have as a peer-reflexive candidate, whatever its own
    // type: what a connectivity check carries as PRIORITY.
    unsigned getPeerRflxPriority() const;

    bool isLocal() const;
    bool isServerReflexive() const;
    bool isPeerReflexive() const;
    bool isRelay() const;
    bool isTunnel() const;
    bool isNative() const;

    // Foundation, component, address and port all set.
    bool isValid() const;
    // The address and port (cut to 16 bits). Only a dotted address is read: a host name (the
    // tunnel service's placeholder, or whatever a peer wrote) gives 0.0.0.0 rather than a
    // blocking look-up on the engine thread.
    InetAddr getInetAddress() const;

    std::string foundation;
    unsigned component = 0;
    std::string transport = "UDP";
    unsigned priority = 0;
    std::string address;
    unsigned port = 0;
    std::string type;
    std::string relatedAddress;
    unsigned relatedPort = 0;

private:
    bool hasType(const char* name) const;
};

// Both types are exactly "prflx": such candidates are compared without their foundations.
bool bothPeerReflexive(const AlternateMediaAddress& a, const AlternateMediaAddress& b);

// The same candidate, as the ICE check list looks for it: same foundation (unless both are
// peer-reflexive), component, transport (exact text) and port, and the same address or one of
// them 0.0.0.0.
bool sameCandidate(const AlternateMediaAddress& a, const AlternateMediaAddress& b);
inline bool operator==(const AlternateMediaAddress& a, const AlternateMediaAddress& b)
{
    return sameCandidate(a, b);
}

// Sorting order of candidate lists: by foundation (byte-wise), then by component.
bool candidateLess(const AlternateMediaAddress& a, const AlternateMediaAddress& b);
