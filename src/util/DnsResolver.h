#pragma once

#include <string>

class DnsListener;
class DnsResolverImplementation;
class Reactor;

// Asynchronous A and SRV look-ups on the reactor. Answers come to each lookup's DnsListener.
// May be deleted from inside a listener's callback.
class DnsResolver {
public:
    // Null reactor: the process default, which must be the reactor the listeners' timers use.
    explicit DnsResolver(Reactor* reactor);
    virtual ~DnsResolver();
    DnsResolver(const DnsResolver&) = delete;
    DnsResolver& operator=(const DnsResolver&) = delete;

    // Looks up "_" + service + "._" + proto + "." + domain.
    void lookupSRV(DnsListener* listener, const std::string& service, const std::string& proto,
                   const std::string& domain);
    void lookupHost(DnsListener* listener, const std::string& name);

    // Replaces the system's DNS servers, e.g. "127.0.0.1:5353,10.0.0.1"; false when refused.
    bool setServers(const std::string& serversCsv);

    DnsResolverImplementation* implementation() const { return impl_; }

private:
    // Released through destroy(): it may have to outlive this facade until the reactor's walk ends.
    DnsResolverImplementation* impl_;
};
