#pragma once

#include "media/AlternateMediaAddress.h"

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// How an ICE session reads the peer's candidates and which candidate pairs it checks: the rules
// alone, on candidate lists, so that they can be read and tested apart from the session.
class IceCandidatePairing {
public:
    // Every peer couple is checked from every local couple, all at once: a peer offering more
    // would have this side send its checks to as many addresses as it names.
    static constexpr size_t MAX_PEER_COUPLES = 16;
    // At most this many peer-reflexive candidates are learned from the peer's checks.
    static constexpr size_t MAX_LEARNED_PEER_CANDIDATES = 16;

    // Keeps the peer's UDP candidates of component 1 or 2, with a port and a dotted address (or
    // the tunnel service's placeholder), whose foundation is shared by exactly two of them,
    // sorted RTP before RTCP per foundation, at most MAX_PEER_COUPLES couples (the highest RTP
    // priorities). False when nothing usable or an odd number remains: the peer's SDP is bad.
    // `dropped` hears each foundation given up.
    [[nodiscard]] static bool acceptPeerCandidates(std::vector<AlternateMediaAddress>& candidates,
                                                   const std::function<void(const std::string&)>& dropped);

    // Whether a local candidate may be checked against a remote one: a tessar remote only from a
    // tessar local; while both sides offer tessar candidates, a tessar on either side only with
    // the same type on the other.
    [[nodiscard]] static bool mayPair(const AlternateMediaAddress& local, const AlternateMediaAddress& remote,
                                      bool bothOfferTessar);

    struct Plan {
        // (local, remote), RTP and RTCP of each couple one after the other.
        std::vector<std::pair<AlternateMediaAddress, AlternateMediaAddress>> pairs;
        // Some local couple could be checked: the session is probing.
        bool probing = false;
        // The pairing stopped: a local candidate without an agent or components that do not line
        // up. The pairs planned before stay.
        bool badSdp = false;
        // What the log says of couples skipped or of the failure.
        std::vector<std::string> notes;
    };
    // Pairs the local couples (sorted local list; server-reflexive ones are never paired) with
    // the remote couples. `hasAgent` tells whether a local candidate has a STUN agent to check from.
    static Plan plan(const std::vector<AlternateMediaAddress>& local, const std::vector<AlternateMediaAddress>& remote,
                     bool bothOfferTessar, const std::function<bool(const AlternateMediaAddress&)>& hasAgent);

private:
    static void pairCouple(const AlternateMediaAddress& rtp, const AlternateMediaAddress& rtcp,
                           const std::vector<AlternateMediaAddress>& remote, bool bothOfferTessar, Plan& plan);
};
