#include "media/CandidatePredicates.h"

#include "tunnel/TunneledUdpSocket.h"

namespace {

const char* const ANY_ADDRESS = "0.0.0.0";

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
    target_.append(candidate.address)
        .append(":")
        .append(std::to_string(candidate.port))
        .append(" ")
        .append(candidate.foundation)
        .append(":")
        .append(std::to_string(candidate.component))
        .append(" ")
        .append(candidate.type)
        .append("\n");
}
