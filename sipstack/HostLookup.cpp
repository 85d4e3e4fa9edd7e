/*
 * Resolves one host name and passes the outcome to the stored callback. start() registers this
 * object with the resolver, which later calls lookupResult or lookupFailed.
 */
#include "sipstack/HostLookup.h"

#include "util/DnsResolver.h"

#include <utility>

namespace sipstack {

HostLookup::HostLookup(Reactor& reactor, Answer answer) : DnsListener(&reactor), answer_(std::move(answer)) {}

HostLookup::~HostLookup() = default;

void HostLookup::start(DnsResolver& resolver, const std::string& host)
{
    host_ = host;
    resolver.lookupHost(this, host);
}

void HostLookup::lookupResult(std::list<HostEntry>& hosts)
{
    done_ = true;
    for (const HostEntry& entry : hosts) {
        // Zero addresses are skipped. The pointer refers into the resolver's list, so the callback
        // must copy what it keeps.
        if (entry.address.naddr() != 0) {
            answer_(&entry.address, std::string());
            return;
        }
    }
    answer_(nullptr, "No address for " + host_);
}

void HostLookup::lookupFailed(std::string reason)
{
    done_ = true;
    answer_(nullptr, "Could not resolve " + host_ + ": " + reason);
}

} // namespace sipstack
