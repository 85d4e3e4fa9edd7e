#pragma once

#include "net/InetAddr.h"
#include "util/DnsListener.h"

#include <functional>
#include <string>

class DnsResolver;
class Reactor;

namespace sipstack {

// One A look-up of a host name for a message on its way out. The owner frees it once done()
// holds, outside its callbacks.
class HostLookup : public DnsListener {
public:
    // The first address, or null with the reason when the name did not resolve.
    using Answer = std::function<void(const InetAddr* address, const std::string& failure)>;

    HostLookup(Reactor& reactor, Answer answer);
    ~HostLookup() override;

    void start(DnsResolver& resolver, const std::string& host);
    bool done() const { return done_; }

private:
    void lookupResult(std::list<HostEntry>& hosts) override;
    void lookupFailed(std::string reason) override;

    Answer answer_;
    std::string host_;
    bool done_ = false;
};

} // namespace sipstack
