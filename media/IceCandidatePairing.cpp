#include "media/IceCandidatePairing.h"

#include "media/CandidatePredicates.h"
#include "net/NetUtil.h"
#include "tunnel/TunneledUdpSocket.h"
#include "util/StringUtil.h"

#include <algorithm>
#include <map>

namespace {

constexpr unsigned MAX_PORT = 0xFFFF;

// A check can reach it: a port that fits on the wire, and a dotted address or the tunnel
// service's placeholder (a host name would be looked up on the engine thread, and an address
// that is neither would send the check to this host).
bool reachable(const AlternateMediaAddress& candidate)
{
    return candidate.isValid() && candidate.port <= MAX_PORT &&
           (NetUtil::isNumericIpAddress(candidate.address.c_str()) ||
            TunneledUdpSocket::isPseudoAddress(candidate.address));
}

bool usable(const AlternateMediaAddress& candidate)
{
    return StringUtil::equalsIgnoreCase(candidate.transport, "udp") &&
           (candidate.component == 1 || candidate.component == 2) && reachable(candidate);
}

// Drops, in list order, each candidate whose foundation is not shared by exactly two of those
// left, in one pass (the peer decides how many there are).
void keepCouples(std::vector<AlternateMediaAddress>& candidates, const std::function<void(const std::string&)>& dropped)
{
    std::map<std::string, size_t> count;
    for (const AlternateMediaAddress& candidate : candidates)
        ++count[candidate.foundation];
    std::vector<AlternateMediaAddress> kept;
    for (AlternateMediaAddress& candidate : candidates) {
        size_t& left = count[candidate.foundation];
        if (left == 2) {
            kept.push_back(std::move(candidate));
            continue;
        }
        if (dropped)
            dropped(candidate.foundation);
        --left;
    }
    candidates = std::move(kept);
}

// Keeps the peer's best couples (by the RTP candidate's priority, the first offered on a tie);
// the others are never checked. The list holds couples, RTP before RTCP, sorted by foundation.
void keepBestCouples(std::vector<AlternateMediaAddress>& candidates,
                     const std::function<void(const std::string&)>& dropped)
{
    const size_t couples = candidates.size() / 2;
    if (couples <= IceCandidatePairing::MAX_PEER_COUPLES)
        return;
    std::vector<size_t> order(couples);
    for (size_t i = 0; i < couples; ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return candidates[2 * a].priority > candidates[2 * b].priority; });
    std::vector<bool> keep(couples, false);
    for (size_t i = 0; i < IceCandidatePairing::MAX_PEER_COUPLES; ++i)
        keep[order[i]] = true;
    std::vector<AlternateMediaAddress> kept;
    for (size_t i = 0; i < couples; ++i) {
        if (keep[i]) {
            kept.push_back(std::move(candidates[2 * i]));
            kept.push_back(std::move(candidates[2 * i + 1]));
        } else if (dropped) {
            dropped(candidates[2 * i].foundation);
        }
    }
    candidates = std::move(kept);
}

bool isTessar(const AlternateMediaAddress& candidate)
{
    return candidate.type == AlternateMediaAddress::TUNNEL;
}

} // namespace

bool IceCandidatePairing::acceptPeerCandidates(std::vector<AlternateMediaAddress>& candidates,
                                               const std::function<void(const std::string&)>& dropped)
{
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(), [](const auto& c) { return !usable(c); }),
                     candidates.end());
    keepCouples(candidates, dropped);
    if (candidates.empty() || candidates.size() % 2 != 0)
        return false;
    std::stable_sort(candidates.begin(), candidates.end(), candidateLess);
    keepBestCouples(candidates, dropped);
    return true;
}

bool IceCandidatePairing::mayPair(const AlternateMediaAddress& local, const AlternateMediaAddress& remote,
                                  bool bothOfferTessar)
{
    if (bothOfferTessar && (isTessar(local) || isTessar(remote)) && local.type != remote.type)
        return false;
    return !isTessar(remote) || isTessar(local);
}

IceCandidatePairing::Plan IceCandidatePairing::plan(const std::vector<AlternateMediaAddress>& local,
                                                    const std::vector<AlternateMediaAddress>& remote,
                                                    bool bothOfferTessar,
                                                    const std::function<bool(const AlternateMediaAddress&)>& hasAgent)
{
    Plan plan;
    for (size_t at = 0; at + 1 < local.size() && !plan.badSdp;) {
        const AlternateMediaAddress& rtp = local[at];
        const AlternateMediaAddress& rtcp = local[at + 1];
        if (rtp.isServerReflexive()) {
            ++at;
            continue;
        }
        if (rtcp.foundation != rtp.foundation) {
            std::string note = "Skip candidate with no RTCP:";
            printCandidate{note}(rtp);
            plan.notes.push_back(note);
            ++at;
            continue;
        }
        if (!hasAgent(rtp) || !hasAgent(rtcp)) {
            plan.notes.push_back("no STUN agent for the candidates of foundation " + rtp.foundation);
            plan.badSdp = true;
            break;
        }
        plan.probing = true;
        pairCouple(rtp, rtcp, remote, bothOfferTessar, plan);
        at += 2;
    }
    return plan;
}

void IceCandidatePairing::pairCouple(const AlternateMediaAddress& rtp, const AlternateMediaAddress& rtcp,
                                     const std::vector<AlternateMediaAddress>& remote, bool bothOfferTessar, Plan& plan)
{
    for (size_t at = 0; at + 1 < remote.size();) {
        const AlternateMediaAddress& remoteRtp = remote[at];
        const AlternateMediaAddress& remoteRtcp = remote[at + 1];
        // A learned peer-reflexive candidate stands alone; it is checked when it is learned.
        if (remoteRtcp.foundation != remoteRtp.foundation) {
            ++at;
            continue;
        }
        at += 2;
        if (!mayPair(rtp, remoteRtp, bothOfferTessar))
            continue;
        if (rtp.component != remoteRtp.component || rtcp.component != remoteRtcp.component) {
            plan.notes.push_back("components of " + rtp.foundation + " and " + remoteRtp.foundation + " differ");
            plan.badSdp = true;
            return;
        }
        plan.pairs.emplace_back(rtp, remoteRtp);
        plan.pairs.emplace_back(rtcp, remoteRtcp);
    }
}
