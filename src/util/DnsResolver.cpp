/*
 * Turns host and service lookups into queries on an implementation object, which it gives up
 * through destroy() instead of deleting it.
 */
#include "util/DnsResolver.h"

#include "util/DnsResolverImplementation.h"

namespace {
const int TYPE_A = 1;
const int TYPE_SRV = 33;
} // namespace

DnsResolver::DnsResolver(Reactor* reactor) : impl_(new DnsResolverImplementation(this, reactor)) {}

DnsResolver::~DnsResolver()
{
    impl_->destroy();
}

void DnsResolver::lookupSRV(DnsListener* listener, const std::string& service, const std::string& proto,
                            const std::string& domain)
{
    // Service "sip", proto "udp" and domain "lab" ask for "_sip._udp.lab".
    impl_->lookup(listener, "_" + service + "._" + proto + "." + domain, TYPE_SRV);
}

void DnsResolver::lookupHost(DnsListener* listener, const std::string& name)
{
    impl_->lookup(listener, name, TYPE_A);
}

bool DnsResolver::setServers(const std::string& serversCsv)
{
    return impl_->setServers(serversCsv);
}
