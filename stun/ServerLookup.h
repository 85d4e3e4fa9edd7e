#pragma once

#include "util/DnsListener.h"
#include "util/HostEntry.h"

#include <list>
#include <memory>
#include <string>
#include <vector>

class DnsResolver;

// One entry of a server list and what it stands for: the records of its SRV query when the
// entry is a bare host name that has them, else the entry itself with a default port.
class ServerLookup : public DnsListener {
public:
    explicit ServerLookup(std::string entry);
    ~ServerLookup() override = default;

    // Host names without a port are asked for their SRV records; the rest stand as they are.
    bool needsQuery() const;
    void startQuery(DnsResolver& resolver);
    // Withdraws an outstanding query; the records stay.
    void cancelQuery();
    bool pending() const { return pending_; }
    const std::string& entry() const { return entry_; }
    // The SRV answer, else the entry itself parsed with the default port.
    const std::list<HostEntry>& getHosts();

    void lookupResult(std::list<HostEntry>& hosts) override;
    void lookupFailed(std::string reason) override;

    // The records of the look-ups in order of ascending priority, records of equal priority in
    // the order they came. A look-up whose record repeats one already taken adds nothing more.
    template <class Lookup>
    static std::vector<InetAddr> merge(const std::list<std::unique_ptr<Lookup>>& lookups);

protected:
    virtual const char* service() const = 0;
    virtual unsigned short defaultPort() const = 0;
    // The class column and the opening of the failure line.
    virtual const char* className() const = 0;
    virtual const char* failureText() const = 0;
    // Called last: the owner may delete the look-up inside.
    virtual void finished() = 0;

private:
    HostEntry entryItself() const;
    static void mergeInto(std::vector<HostEntry>& merged, const std::list<HostEntry>& records);

    std::string entry_;
    std::list<HostEntry> records_;
    bool pending_ = false;
};

template <class Lookup>
std::vector<InetAddr> ServerLookup::merge(const std::list<std::unique_ptr<Lookup>>& lookups)
{
    std::vector<HostEntry> merged;
    for (const auto& lookup : lookups)
        mergeInto(merged, lookup->getHosts());
    std::vector<InetAddr> addresses;
    for (const HostEntry& host : merged)
        addresses.push_back(host.address);
    return addresses;
}
