/*
 * Draws random free ports from two sets built once from the range: single ports, and even ports
 * whose neighbour is free too. Lending or returning a port sets its flag in lent_ and then brings
 * both sets in line, so a pick never searches the range. A pick itself reserves nothing: the port
 * stays free until lend is called.
 */
#include "sdk/core/UdpPortLedger.h"

#include "util/Utils.h"

#include <algorithm>

namespace {
constexpr int MAX_PORT = 65535;
// Random picks before a request that keeps hitting ports of other programs gives up.
constexpr int MAX_PICKS = 100;
} // namespace

// A negative size counts as zero. lent_ is sized from rangeSize_, so rangeSize_ must stay declared
// before it. The two extra entries serve a last pair that starts just past the range: 10000 with
// size 4 can still give 10004 and 10005.
UdpPortLedger::UdpPortLedger(int rangeStart, int rangeSize)
    : rangeStart_(rangeStart),
      rangeSize_(std::max(rangeSize, 0)),
      lent_(static_cast<std::size_t>(rangeSize_) + 2, false)
{
    singles_.first = pairs_.first = rangeStart_;
    singles_.where.assign(lent_.size(), -1);
    pairs_.where.assign(lent_.size(), -1);
    for (int port = rangeStart_; port < rangeStart_ + rangeSize_; ++port) {
        if (isSingle(port)) {
            singles_.insert(port);
        }
    }
    for (int port = rangeStart_; port <= rangeStart_ + rangeSize_; ++port) {
        updatePair(port);
    }
}

std::optional<int> UdpPortLedger::pickSingle(const std::vector<int>& skip) const
{
    return pick(singles_, skip);
}

std::optional<int> UdpPortLedger::pickPair(const std::vector<int>& skip) const
{
    return pick(pairs_, skip);
}

void UdpPortLedger::lend(int port)
{
    const int offset = port - rangeStart_;
    if (offset < 0 || offset >= static_cast<int>(lent_.size())) {
        return;
    }
    lent_[static_cast<std::size_t>(offset)] = true;
    singles_.erase(port);
    // An odd port belongs to the pair one below it: lending 10003 takes 10002 out of the pairs.
    updatePair(port - (port % 2));
}

void UdpPortLedger::giveBack(int port)
{
    const int offset = port - rangeStart_;
    if (offset < 0 || offset >= static_cast<int>(lent_.size())) {
        return;
    }
    lent_[static_cast<std::size_t>(offset)] = false;
    // The entries past the range are tracked for the last pair's sake and must not become singles.
    if (isSingle(port)) {
        singles_.insert(port);
    }
    updatePair(port - (port % 2));
}

bool UdpPortLedger::isSingle(int port) const
{
    return port >= 1 && port <= MAX_PORT && port >= rangeStart_ && port < rangeStart_ + rangeSize_;
}

bool UdpPortLedger::isPair(int rtpPort) const
{
    return rangeSize_ > 0 && rtpPort % 2 == 0 && rtpPort >= 1 && rtpPort + 1 <= MAX_PORT && rtpPort >= rangeStart_ &&
           rtpPort <= rangeStart_ + rangeSize_;
}

bool UdpPortLedger::lent(int port) const
{
    return lent_[static_cast<std::size_t>(port - rangeStart_)];
}

void UdpPortLedger::updatePair(int rtpPort)
{
    if (!isPair(rtpPort)) {
        return;
    }
    if (!lent(rtpPort) && !lent(rtpPort + 1)) {
        pairs_.insert(rtpPort);
    } else {
        pairs_.erase(rtpPort);
    }
}

std::optional<int> UdpPortLedger::pick(const PortSet& set, const std::vector<int>& skip)
{
    // Ports that failed in this request are few: picking again is cheaper than copying the set.
    for (int picks = 0; picks < MAX_PICKS && skip.size() < set.ports.size(); ++picks) {
        // The size check in the loop also prevents a remainder by zero on an empty set.
        const int port = set.ports[static_cast<std::size_t>(Utils::rand()) % set.ports.size()];
        if (std::find(skip.begin(), skip.end(), port) == skip.end()) {
            return port;
        }
    }
    return std::nullopt;
}

void UdpPortLedger::PortSet::insert(int port)
{
    int& at = where[static_cast<std::size_t>(port - first)];
    if (at < 0) {
        at = static_cast<int>(ports.size());
        ports.push_back(port);
    }
}

void UdpPortLedger::PortSet::erase(int port)
{
    int& at = where[static_cast<std::size_t>(port - first)];
    if (at < 0) {
        return;
    }
    // The last port fills the gap, so removing 10 turns {10, 12, 14} into {14, 12}. The index
    // becomes -1 at the very end because port may itself be the last one.
    const int last = ports.back();
    ports[static_cast<std::size_t>(at)] = last;
    where[static_cast<std::size_t>(last - first)] = at;
    ports.pop_back();
    at = -1;
}
