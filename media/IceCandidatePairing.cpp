#include "media/IceCandidatePairing.h"

#include "media/CandidatePredicates.h"
#include "util/StringUtil.h"

#include <algorithm>

namespace {

bool usable(const AlternateMediaAddress& candidate)
{
    return StringUtil::equalsIgnoreCase(candidate.transport, "udp") &&
           (candidate.component == 1 || candidate.component == 2);
}

long foundationCount(const std::vector<AlternateMediaAddress>& list, const std::string& foundation)
{
    const idMatch match;
    return std::count_if(list.begin(), list.end(), [&](const auto& c) { return match(c, foundation); });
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
    for (;;) {
        const auto lone = std::find_if(candidates.begin(), candidates.end(),
                                       [&](const auto& c) { return foundationCount(candidates, c.foundation) != 2; });
        if (lone == candidates.end())
            break;
        if (dropped)
            dropped(lone->foundation);
        candidates.erase(lone);
    }
    if (candidates.empty() || candidates.size() % 2 != 0)
        return false;
    std::stable_sort(candidates.begin(), candidates.end(), candidateLess);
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
