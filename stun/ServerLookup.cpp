/*
 * Turns one server-list entry into host records: startQuery asks the resolver, and lookupResult or
 * lookupFailed stores what came and calls finished. getHosts puts in the entry itself when there
 * are no records, and mergeInto folds the lists into one ordered by priority.
 */
#include "stun/ServerLookup.h"

#include "net/NetUtil.h"
#include "util/DnsResolver.h"
#include "util/TraceFunctor.h"

#include <algorithm>

ServerLookup::ServerLookup(std::string entry) : entry_(std::move(entry)) {}

bool ServerLookup::needsQuery() const
{
    return entry_.find(':') == std::string::npos && !NetUtil::isNumericIpAddress(entry_.c_str());
}

void ServerLookup::startQuery(DnsResolver& resolver)
{
    // Set before the call, so an answer delivered inside lookupSRV would still leave it false.
    pending_ = true;
    resolver.lookupSRV(this, service(), "udp", entry_);
}

void ServerLookup::cancelQuery()
{
    cancel();
    pending_ = false;
}

const std::list<HostEntry>& ServerLookup::getHosts()
{
    // Covers entries never queried as well as an answer with an empty list.
    if (records_.empty())
        records_.push_back(entryItself());
    return records_;
}

HostEntry ServerLookup::entryItself() const
{
    return HostEntry(0, 0, NetUtil::parseAddress(entry_, defaultPort()), 0);
}

void ServerLookup::lookupResult(std::list<HostEntry>& hosts)
{
    pending_ = false;
    records_ = hosts;
    finished();
}

void ServerLookup::lookupFailed(std::string reason)
{
    pending_ = false;
    const char* const CLASSNAME = className();
    VDC_TRACE(TGroup::STUN, TLevel::INFO, "lookupFailed", failureText() + entry_ + ", using it directly due " + reason);
    records_.push_back(entryItself());
    finished();
}

void ServerLookup::mergeInto(std::vector<HostEntry>& merged, const std::list<HostEntry>& records)
{
    for (const HostEntry& record : records) {
        const bool taken = std::any_of(merged.begin(), merged.end(),
                                       [&record](const HostEntry& m) { return m.address == record.address; });
        if (taken)
            return;
        // Inserting before the first larger priority keeps equals in arrival order: 10 put into
        // 10, 20 becomes the second of 10, 10, 20.
        const auto later = std::find_if(merged.begin(), merged.end(),
                                        [&record](const HostEntry& m) { return m.priority > record.priority; });
        merged.insert(later, record);
    }
}
