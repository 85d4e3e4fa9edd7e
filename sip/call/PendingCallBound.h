#pragma once

#include <cstddef>

class CallEnvironment;
class RegistrationTable;

namespace sipstack {
class SipMessage;
} // namespace sipstack

// A call holds a media port pair per stream from its first INVITE until its media are closed,
// whatever answer it got: unanswered some 32 s, answered and never acknowledged some 8 s,
// challenged 15 s. Strangers, senders of INVITEs that hold no registration through the engine
// however many addresses they use, share a part of the range's pairs, each address an eighth;
// the rest stays for the registered softphones and the service's calls to them, which this
// bound never refuses. Engine thread only.
class PendingCallBound {
public:
    static const char* const CLASSNAME;

    // An eighth of the range's port pairs, at least one: what one stranger address may hold.
    static std::size_t perSource(int udpPortRangeSize);
    // Half of the range's port pairs, at least one: what all strangers together may hold.
    static std::size_t forStrangers(int udpPortRangeSize);
    // The port pairs an INVITE's offer would take: one per media line that is not turned down,
    // at least one (an INVITE without an offer gets its media from the answer's).
    static std::size_t pairsOffered(const sipstack::SipMessage& invite);
    // Refuses a stranger's INVITE whose call would hold more pairs than its address's share or
    // the strangers' part has left, counting what its call holds already (a re-INVITE's):
    // RequestFailedException 503 with a Retry-After, which the dispatcher answers without
    // keeping anything. Runs before the call reserves anything.
    static void check(const sipstack::SipMessage& invite, const RegistrationTable& registrations,
                      CallEnvironment& environment, std::size_t heldByItsCall = 0);
};
