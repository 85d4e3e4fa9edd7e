/*
 * Small function objects that test, change or print ICE candidates and pairs, one element or one
 * comparison at a time. The matching ones only read, while defreezer, defreezerForRtcp and
 * pruneCnt may change the pair they are given, and the printers append to a string they do not
 * own.
 */
#include "media/CandidatePredicates.h"

#include "media/TransportPair.h"
#include "tunnel/TunneledUdpSocket.h"

namespace {

const char* const ANY_ADDRESS = "0.0.0.0";

// Two peer-reflexive candidates count as alike whatever their foundations, since the foundation
// given to one learned from a check is arbitrary.
bool sameRemoteFoundation(const AlternateMediaAddress& a, const AlternateMediaAddress& b)
{
    return bothPeerReflexive(a, b) || a.foundation == b.foundation;
}

// "address:port foundation:component type"
void appendCandidate(std::string& target, const AlternateMediaAddress& candidate)
{
    target.append(candidate.address)
        .append(":")
        .append(std::to_string(candidate.port))
        .append(" ")
        .append(candidate.foundation)
        .append(":")
        .append(std::to_string(candidate.component))
        .append(" ")
        .append(candidate.type);
}

} // namespace

matchAddr::matchAddr(const InetAddr& address) : matchAddr(address.get_host_addr(), address.hport()) {}

matchAddr::matchAddr(const std::string& address, unsigned port)
    : address_(address),
      wildcard_(address == ANY_ADDRESS),
      port_(port)
{
}

bool matchAddr::operator()(const AlternateMediaAddress& candidate) const
{
    if (candidate.port != port_) {
        return false;
    }
    return wildcard_ || candidate.address == address_ || candidate.address == ANY_ADDRESS ||
           (TunneledUdpSocket::isPseudoAddress(candidate.address) && TunneledUdpSocket::isPseudoAddress(address_));
}

bool matchAddrLocal::operator()(const AlternateMediaAddress& candidate) const
{
    return candidate.isLocal() && matchAddr::operator()(candidate);
}

bool matchAddrPrflx::operator()(const AlternateMediaAddress& candidate) const
{
    return candidate.isPeerReflexive() && matchAddr::operator()(candidate);
}

void printCandidate::operator()(const AlternateMediaAddress& candidate) const
{
    appendCandidate(target_, candidate);
    target_.append("\n");
}

bool pairEqual::operator()(const TransportPair& a, const TransportPair& b) const
{
    return sameCandidate(a.getLocalAlternate(), b.getLocalAlternate()) &&
           sameCandidate(a.getRemoteAlternate(), b.getRemoteAlternate());
}

bool pairForAlternates::operator()(const TransportPair& pair) const
{
    return sameCandidate(pair.getLocalAlternate(), local_) && sameCandidate(pair.getRemoteAlternate(), remote_);
}

bool pairEqLocalCand::operator()(const TransportPair& pair, const AlternateMediaAddress& candidate) const
{
    // Only the pair's foundation is cut to four characters: "abcd12" in the pair matches a
    // candidate with "abcd". One shorter than four is compared whole.
    return pair.getLocalAlternate().foundation.substr(0, 4) == candidate.foundation;
}

// A success on one path lets frozen pairs with both foundations equal start their checks, as ICE
// prescribes. True means that this call moved the pair to Waiting; a pair in another state is left
// alone.
bool defreezer::operator()(TransportPair& pair) const
{
    if (pair.getIceState() != Frozen ||
        pair.getLocalAlternate().foundation != succeeded_.getLocalAlternate().foundation ||
        pair.getRemoteAlternate().foundation != succeeded_.getRemoteAlternate().foundation)
        return false;
    pair.setIceState(Waiting);
    return true;
}

void defreezerForRtcp::operator()(TransportPair& pair) const
{
    // Components above 1, by ICE custom RTCP for RTP media, are released without a succeeded pair
    // to compare with; only local host candidates qualify.
    if (pair.getIceState() == Frozen && pair.getLocalAlternate().type == AlternateMediaAddress::HOST &&
        pair.getLocalAlternate().component > 1)
        pair.setIceState(Waiting);
}

bool allComponents::operator()(const TransportPair& pair) const
{
    if (!pair.isNominated() && pair.getIceState() != Succeded)
        return false;
    return pair.getLocalAlternate().foundation == reference_.getLocalAlternate().foundation &&
           sameRemoteFoundation(pair.getRemoteAlternate(), reference_.getRemoteAlternate());
}

// True marks a pair left behind by the current generation: with generation_ 3, a counter of 2
// gives true and 3 gives false. A pair with a peer-reflexive local candidate is stamped 3 instead
// and gives false.
bool pruneCnt::operator()(TransportPair& pair) const
{
    if (pair.getLocalAlternate().isPeerReflexive()) {
        pair.setPruneCounter(generation_);
        return false;
    }
    return pair.getPruneCounter() < generation_;
}

namespace {

void appendCandidateWithPriority(std::string& target, const AlternateMediaAddress& candidate)
{
    appendCandidate(target, candidate);
    target.append(" pri=").append(std::to_string(candidate.priority));
}

} // namespace

void printPair::operator()(const TransportPair& pair) const
{
    appendCandidateWithPriority(target_, pair.getLocalAlternate());
    // Port 0 stands for no mapped address, and the part is then left out.
    const InetAddr& mapped = pair.getMappedAddress();
    if (mapped.hport() != 0)
        target_.append("mp=").append(mapped.get_host_addr()).append(":").append(std::to_string(mapped.hport()));
    target_.append(" --- ");
    appendCandidateWithPriority(target_, pair.getRemoteAlternate());
    target_.append(" state:")
        .append(iceStateName(pair.getIceState()))
        .append(" pruneCnt:")
        .append(std::to_string(pair.getPruneCounter()));
    if (pair.isNominated())
        target_.append(" NOM");
    target_.append("\n");
}
