#include "util/DnsResolverImplementation.h"

#include "util/DnsListener.h"
#include "util/QoxAssert.h"
#include "util/Reactor.h"
#include "util/TraceFunctor.h"

#include <algorithm>

const char* const DnsResolverImplementation::CLASSNAME = "DnsResolver";

thread_local std::list<DnsListener*> DnsResolverImplementation::activeListeners;

namespace {
const int CLASS_IN = 1;
} // namespace

// The query as handed to the library; the completion frees it (the library calls every
// completion exactly once, the last ones when the channel is destroyed).
struct DnsResolverImplementation::PendingQuery {
    DnsResolverImplementation* resolver;
    DnsListener* listener;
    unsigned long serial;
};

namespace {
// The library's global set-up is not thread-safe, and the engine's and the SIP stack's threads
// each make resolvers: it runs once for the process and is never undone.
int aresLibraryStatus()
{
    static const int status = ares_library_init(ARES_LIB_INIT_ALL);
    return status;
}
} // namespace

ChannelWrapper::ChannelWrapper()
{
    status_ = aresLibraryStatus();
    if (status_ != ARES_SUCCESS)
        return;
    status_ = ares_init(&channel_);
    valid_ = status_ == ARES_SUCCESS;
}

ChannelWrapper::~ChannelWrapper()
{
    if (valid_)
        ares_destroy(channel_);
}

DnsResolverImplementation::DnsResolverImplementation(DnsResolver* owner, Reactor* reactor)
    : QOXDescriptorHandler(reactor ? reactor : Reactor::instance()),
      owner_(owner),
      descriptor_(this),
      release_([this] { delete this; }, &descriptor_)
{
    descriptor_.clear();
    if (!channel_.valid()) {
        VDC_TRACE(TGroup::UTIL, TLevel::SEVERE, "DnsResolver",
                  "Error initing ExternalDns: " + getDnsErrMsg(channel_.status()));
        return;
    }
    refreshRegistration();
}

DnsResolverImplementation::~DnsResolverImplementation()
{
    if (descriptor_.inList())
        descriptor_.reactor_unregister();
}

std::string DnsResolverImplementation::getDnsErrMsg(int status)
{
    // The library's text for its own destruction changed; ours stays the same.
    if (status == ARES_EDESTRUCTION)
        return "Destructing";
    return ares_strerror(status);
}

void DnsResolverImplementation::activate(DnsListener* listener)
{
    // A listener asking again while its query runs replaces that query; one entry is enough.
    if (!isActive(listener))
        activeListeners.push_back(listener);
}

void DnsResolverImplementation::withdraw(DnsListener* listener)
{
    auto it = std::find(activeListeners.begin(), activeListeners.end(), listener);
    if (it != activeListeners.end())
        activeListeners.erase(it);
}

bool DnsResolverImplementation::isActive(DnsListener* listener)
{
    return std::find(activeListeners.begin(), activeListeners.end(), listener) != activeListeners.end();
}

bool DnsResolverImplementation::setServers(const std::string& serversCsv)
{
    if (!channel_.valid())
        return false;
    return ares_set_servers_ports_csv(channel_.get(), serversCsv.c_str()) == ARES_SUCCESS;
}

void DnsResolverImplementation::lookup(DnsListener* listener, const std::string& name, int type)
{
    listener->begin(owner_, type);
    activate(listener);
    if (!channel_.valid()) {
        listener->failSoon("Error initing ExternalDns: " + getDnsErrMsg(channel_.status()));
        return;
    }
    listener->startTimer();
    issuing_ = true;
    ares_query(channel_.get(), name.c_str(), CLASS_IN, type, &callbackFromAres,
               new PendingQuery{this, listener, listener->querySerial()});
    issuing_ = false;
    refreshRegistration(); // the query has opened or used the library's socket
}

void DnsResolverImplementation::callbackFromAres(void* arg, int status, int, unsigned char* answer, int length)
{
    PendingQuery* query = static_cast<PendingQuery*>(arg);
    DnsListener* listener = query->listener;
    bool wanted = listener != nullptr && isActive(listener) && listener->querySerial() == query->serial;
    bool fromInsideLookup = query->resolver->issuing_;
    delete query;
    if (!wanted)
        return; // cancelled, timed out, or an earlier query of a listener that asked again
    if (fromInsideLookup && status != ARES_SUCCESS) {
        // The user is still inside lookupHost/lookupSRV: answer from the next reactor pass.
        listener->failSoon(getDnsErrMsg(status));
        return;
    }
    listener->queryTimer_.cancel();
    listener->dnsResponse(status, answer, length);
}

void DnsResolverImplementation::refreshRegistration()
{
    descriptor_.reactor_unregister();
    descriptor_.clear();
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel_.get(), sockets, ARES_GETSOCK_MAXNUM);
    socketCount_ = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        bool readable = ARES_GETSOCK_READABLE(bits, i);
        bool writable = ARES_GETSOCK_WRITABLE(bits, i);
        if (!readable && !writable)
            continue;
        ++socketCount_;
        if (readable)
            descriptor_.readSet().insert(sockets[i]);
        if (writable)
            descriptor_.writeSet().insert(sockets[i]);
    }
    if (socketCount_ != 0 && descriptor_.reactor_register() == -1)
        VDC_TRACE(TGroup::UTIL, TLevel::WARNING, "DnsResolver", "Failed to register reads  with reactor!");
}

void DnsResolverImplementation::processSockets(bool readable)
{
    // Work on a copy: completions may make the library close and open sockets meanwhile.
    const QOXMultiSet::Handles handles = readable ? descriptor_.readSet() : descriptor_.writeSet();
    for (int h : handles) {
        if (release_.requested())
            break;
        if (readable)
            ares_process_fd(channel_.get(), h, ARES_SOCKET_BAD);
        else
            ares_process_fd(channel_.get(), ARES_SOCKET_BAD, h);
    }
}

int DnsResolverImplementation::handle_input(QOXDescriptor* d)
{
    QOX_ASSERT(d == &descriptor_);
    processSockets(true);
    if (!release_.requested())
        refreshRegistration();
    return 0;
}

int DnsResolverImplementation::handle_output(QOXDescriptor* d)
{
    QOX_ASSERT(d == &descriptor_);
    processSockets(false);
    return 0;
}

int DnsResolverImplementation::handle_close(QOXDescriptor* d, unsigned int)
{
    QOX_ASSERT(d == &descriptor_);
    return 0;
}

int DnsResolverImplementation::handle_error(QOXDescriptor* d, unsigned int)
{
    QOX_ASSERT(d == &descriptor_);
    return 0;
}

void DnsResolverImplementation::destroy()
{
    descriptor_.reactor_unregister();
    release_.release();
}
