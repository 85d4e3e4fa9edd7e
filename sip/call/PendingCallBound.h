#pragma once

#include <cstddef>

class CallEnvironment;
class RegistrationTable;

namespace sipstack {
class SipMessage;
} // namespace sipstack

// A call holds its media ports from its first INVITE on, also while nothing answers it (an
// unanswered INVITE some 32 s): one source address may have only so many calls waiting for a
// first answer, so that a flood from one address cannot take the port range from every other
// softphone. Engine thread only.
class PendingCallBound {
public:
    static const char* const CLASSNAME;

    // An eighth of the range's port pairs, at least one: calls that offer audio and video then
    // take a quarter of them.
    static std::size_t perSource(int udpPortRangeSize);
    // Refuses the INVITE that would start one more call from its sender when that sender has as
    // many waiting as the bound allows: RequestFailedException 503 with a Retry-After, which the
    // dispatcher answers without keeping anything.
    static void check(const sipstack::SipMessage& invite, const RegistrationTable& registrations,
                      CallEnvironment& environment);
};
