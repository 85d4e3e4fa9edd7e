#pragma once

#include "net/QOXDescriptorHandler.h"
#include "net/QOXMultiSet.h"
#include "util/DeferredRelease.h"

#include <ares.h>
#include <list>
#include <string>

class DnsListener;
class DnsResolver;
class Reactor;

// Owns one library channel: made with the system's DNS settings, destroyed with the holder.
class ChannelWrapper {
public:
    ChannelWrapper();
    ~ChannelWrapper();
    ChannelWrapper(const ChannelWrapper&) = delete;
    ChannelWrapper& operator=(const ChannelWrapper&) = delete;

    bool valid() const { return valid_; }
    int status() const { return status_; }
    ares_channel get() const { return channel_; }

private:
    ares_channel channel_ = nullptr;
    int status_;
    bool valid_ = false;
};

// Binds the library's sockets to the reactor through one descriptor, issues the queries and
// routes each completion to the listener whose query it is, if that query is still wanted.
class DnsResolverImplementation : public QOXDescriptorHandler {
public:
    static const char* const CLASSNAME;

    DnsResolverImplementation(DnsResolver* owner, Reactor* reactor);
    ~DnsResolverImplementation() override;

    int handle_output(QOXDescriptor* d) override;
    int handle_input(QOXDescriptor* d) override;
    int handle_close(QOXDescriptor* d, unsigned int mask) override;
    int handle_error(QOXDescriptor* d, unsigned int mask) override;

    void lookup(DnsListener* listener, const std::string& name, int type);
    bool setServers(const std::string& serversCsv);
    // Called by the facade's destructor: frees now, or once the reactor's walk has ended.
    void destroy();

    static std::string getDnsErrMsg(int status);

    // The process-wide list of listeners whose queries are still wanted.
    static void activate(DnsListener* listener);
    static void withdraw(DnsListener* listener);
    static bool isActive(DnsListener* listener);

private:
    struct PendingQuery;

    static void callbackFromAres(void* arg, int status, int timeouts, unsigned char* answer, int length);
    void refreshRegistration();
    void processSockets(bool readable);

    DnsResolver* owner_;
    QOXMultiSet descriptor_;
    int socketCount_ = 0;
    DeferredRelease release_;
    // True while the library is handed a query: a completion then comes from inside lookup().
    bool issuing_ = false;
    // Last, so that it is destroyed first: its destruction completes the pending queries,
    // which still look at the fields above.
    ChannelWrapper channel_;

    // One list per thread: every resolver and its listeners live on one reactor's thread, and
    // the engine's and the SIP stack's threads look names up side by side.
    static thread_local std::list<DnsListener*> activeListeners;
};
