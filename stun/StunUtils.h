#pragma once

#include "stun/StunFailureReason.h"
#include "stun/stun.h"

#include <string>

class CallEndReason;
class InetAddr;

// Conversions and texts around the STUN codec's records.
class StunUtils {
public:
    StunUtils() = delete;

    // Port XOR 0x2112, address XOR the magic cookie: its own inverse.
    static ourstun::StunAddress4 decodeXorMappedAddress(const ourstun::StunAddress4& address);
    static ourstun::StunAddress4 xorMapAddress(const ourstun::StunAddress4& address);
    static ourstun::StunAddress4 xorMapAddress(const InetAddr& address);

    // Host order on both sides.
    static ourstun::StunAddress4 mapToStunAddress(const InetAddr& address);
    static InetAddr mapToAceAddress(const ourstun::StunAddress4& address);

    static std::string msgTypeString(unsigned short type);
    // "a.b.c.d:port", without the port part for port 0.
    static std::string toString(const ourstun::StunAddress4& address);
    // The type name, the id and one line per present attribute; secrets as "*****".
    static std::string toString(const ourstun::StunMessage* msg);

    static CallEndReason* stunFailureToCallEndReason(StunFailureReason reason);
};
