/*
 * Runs SIP traffic on one reactor thread, while callers on other threads leave their wishes in a
 * locked command queue. A pass of process() waits for sockets, takes the queued commands, looks at
 * the transaction timers and ends by giving the collected messages to the registered user.
 * Requests have their host resolved before they enter the transaction layer, which calls back into
 * the send methods here to reach UDP or TCP. Incoming messages go from a transport to the layer
 * and from there to the user, unless the user's queue is full. Transports are added before the
 * thread starts, and after shutdown() only questions are still taken into the queue.
 */
#include "sipstack/SipStackImpl.h"

#include "net/NetUtil.h"
#include "sipstack/Helper.h"
#include "sipstack/HostLookup.h"
#include "sipstack/Log.h"
#include "sipstack/ShutdownMessage.h"
#include "sipstack/SipMessage.h"
#include "sipstack/TcpTransport.h"
#include "sipstack/TransactionUser.h"
#include "sipstack/UdpTransport.h"
#include "thread/TimeValue.h"
#include "util/DnsResolver.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <utility>

namespace sipstack {

namespace {

// A dotted IPv4 address with the port; false for a name or a bad port.
bool numericAddress(const std::string& host, int port, InetAddr& address)
{
    in_addr parsed{};
    // Ports 1 to 65535 pass; 0 does not, so callers with no port of their own yet pass 1. On
    // failure the address is left as it was.
    if (port <= 0 || port > 0xffff || inet_pton(AF_INET, host.c_str(), &parsed) != 1) {
        return false;
    }
    // inet_pton leaves the address in network byte order, while the port is given in host order,
    // hence the two different setters.
    address.naddr(parsed.s_addr);
    address.hport(static_cast<unsigned short>(port));
    return true;
}

bool isTcp(const std::string& transport)
{
    // Whatever is not "tcp" in some mix of case, an empty string included, makes the callers
    // choose UDP.
    return strcasecmp(transport.c_str(), "tcp") == 0;
}

// Where a request goes: the top Route when it is a loose router's, else the Request-URI.
Uri targetOf(const SipMessage& request)
{
    const std::vector<NameAddr> routes = request.routes();
    // A top Route without lr does not decide the next hop here: the Request-URI does.
    if (!routes.empty() && routes.front().uri().hasParam("lr")) {
        return routes.front().uri();
    }
    return request.requestUri();
}

} // namespace

SipStackImpl::SipStackImpl(const TcpLimits& tcpLimits)
    : tcpLimits_(tcpLimits),
      nextTick_(std::chrono::steady_clock::now() + tickInterval)
{
    // The first interrupt registers the reactor's wake-up socket, which must happen on the thread
    // that owns the reactor: nobody else uses it yet.
    reactor_.interrupt();
}

// Defined here and not in the header, where HostLookup, DnsResolver and others are only declared:
// unique_ptr needs the complete types to delete them.
SipStackImpl::~SipStackImpl() = default;

Transport* SipStackImpl::addTransport(TransportType type, unsigned short port, const std::string& interfaceAddress)
{
    InetAddr local(port, static_cast<unsigned int>(INADDR_ANY));
    // Port 0 asks the system for a free port, but numericAddress refuses it. So 1 stands in while
    // the interface is parsed, and the real port, 0 included, is put back below.
    if (!interfaceAddress.empty() && !numericAddress(interfaceAddress, port == 0 ? 1 : port, local)) {
        throw Transport::Exception("Not a numeric interface address: " + interfaceAddress);
    }
    local.hport(port);
    TransportReceiver& receiver = *this;
    std::unique_ptr<Transport> added;
    try {
        if (type == TransportType::UDP) {
            added = std::make_unique<UdpTransport>(reactor_, receiver, local);
            // With several transports of one type, the one added last is used for sending.
            udp_ = added.get();
        } else {
            auto tcp = std::make_unique<TcpTransport>(reactor_, receiver, local, tcpLimits_);
            // Kept under its own type, because connection look-up, hold and release are called on
            // TcpTransport.
            tcp_ = tcp.get();
            added = std::move(tcp);
        }
    } catch (const Transport::Exception&) {
        // The failed transport never entered transports_, so what is cleaned up here is its
        // partner, bound by an earlier call.
        dropPartner(type, port);
        throw;
    }
    transports_.push_back(std::move(added));
    // The pointer outlives growth of the vector, which moves the unique_ptrs and not the
    // transports. It ends when dropPartner erases that transport.
    return transports_.back().get();
}

// UDP and TCP are bound in pairs on one port: when the second of a pair cannot bind, the first
// goes too, so that a caller trying port after port leaves no half pair listening behind.
void SipStackImpl::dropPartner(TransportType failed, unsigned short port)
{
    // With port 0 the system picks a port for each transport, so there is no shared number to find
    // a partner by.
    if (port == 0) {
        return;
    }
    const auto bound = [port](TransportType type) {
        return [port, type](const std::unique_ptr<Transport>& transport) {
            return transport->type() == type && transport->port() == port;
        };
    };
    const TransportType partner = failed == TransportType::UDP ? TransportType::TCP : TransportType::UDP;
    // A transport of the failed type already on this port means the failure was a second attempt
    // at a complete pair. With UDP and TCP both on 5060, another TCP on 5060 fails and the working
    // pair stays.
    if (std::any_of(transports_.begin(), transports_.end(), bound(failed))) {
        return;
    }
    std::erase_if(transports_, bound(partner));
    // Either pointer may refer to what was just erased. The loop sets both anew, and as later
    // entries overwrite earlier ones, the last added of each type wins again, as in addTransport.
    udp_ = nullptr;
    tcp_ = nullptr;
    for (const auto& transport : transports_) {
        if (transport->type() == TransportType::UDP) {
            udp_ = transport.get();
        } else {
            tcp_ = static_cast<TcpTransport*>(transport.get());
        }
    }
}

// ---- the user's thread -----------------------------------------------------------------------

void SipStackImpl::registerTransactionUser(TransactionUser& user)
{
    std::lock_guard<std::mutex> lock(userMutex_);
    user_ = &user;
}

void SipStackImpl::unregisterTransactionUser(TransactionUser& user)
{
    std::lock_guard<std::mutex> lock(userMutex_);
    // A user that has been replaced in the meantime must not remove its successor. flushHandedUp
    // and userQueueFull hold the same mutex while they call the user, so once this returns the
    // stack thread is no longer inside such a call.
    if (user_ == &user) {
        user_ = nullptr;
    }
}

void SipStackImpl::send(std::unique_ptr<SipMessage> message, std::optional<Uri> destination)
{
    if (!message) {
        return;
    }
    // The UDP here is a filler: sendRequest takes the transport from the destination or the
    // request itself. A host that does not resolve shows up later as a 503 handed to the user, not
    // as a result of this call.
    post(Command{Command::Kind::Send, std::move(message), std::move(destination), {}, 0, TransportType::UDP, {}});
}

void SipStackImpl::sendStateless(std::unique_ptr<SipMessage> response)
{
    // A request has no stateless way out and is dropped here without a word.
    if (!response || !response->isResponse()) {
        return;
    }
    post(Command{Command::Kind::SendStateless, std::move(response), std::nullopt, {}, 0, TransportType::UDP, {}});
}

void SipStackImpl::sendKeepAlive(const std::string& host, int port, TransportType transport)
{
    post(Command{Command::Kind::KeepAlive, nullptr, std::nullopt, host, port, transport, {}});
}

bool SipStackImpl::hasConnection(const std::string& host, int port)
{
    // Host and port are captured by value, since after a timeout the question may still run when
    // the caller has long returned. False covers a closed connection, a missing one and a stack
    // that did not answer in time.
    return ask<bool>(
        [this, host, port] {
            const Connection* found = tcp_ ? tcp_->connectionManager().findConnection(host, port) : nullptr;
            return found != nullptr && found->isOpen();
        },
        false, queryWait);
}

void SipStackImpl::holdConnection(const std::string& host, int port)
{
    post(Command{Command::Kind::Hold, nullptr, std::nullopt, host, port, TransportType::TCP, {}});
}

void SipStackImpl::releaseConnection(const std::string& host, int port)
{
    post(Command{Command::Kind::Release, nullptr, std::nullopt, host, port, TransportType::TCP, {}});
}

void SipStackImpl::shutdown()
{
    {
        std::lock_guard<std::mutex> lock(commandMutex_);
        if (shutdownAsked_) {
            return;
        }
        // What is queued already still goes out (a stopping proxy's BYEs and CANCELs among it);
        // post() refuses what comes later.
        shutdownAsked_ = true;
    }
    // Needed even with an empty queue: a sleeping stack thread would otherwise notice the flag
    // only when its wait ends. It comes after the lock is released, so the woken thread need not
    // wait for the mutex.
    wake();
}

std::string SipStackImpl::dump()
{
    return ask<std::string>([this] { return dumpNow(); }, "Stack busy", dumpWait);
}

void SipStackImpl::wake()
{
    reactor_.interrupt();
}

void SipStackImpl::setTurned(bool turned)
{
    // Blocks while ask() works on a caller's thread, so a thread cannot begin turning the stack in
    // the middle of such an answer.
    std::lock_guard<std::mutex> lock(turnMutex_);
    turned_ = turned;
}

// One wake-up per batch, and none while the stack thread is busy: it takes the whole queue at once
// before it waits again, so a command queued behind others is taken with them.
void SipStackImpl::post(Command command)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(commandMutex_);
        // Questions pass even after shutdown, so hasConnection and dump still get answers for as
        // long as the stack is turned.
        if (shutdownAsked_ && command.kind != Command::Kind::Query) {
            SIPSTACK_LOG(LogLevel::Debug, "STACK", "Stack shut down, not sending");
            return;
        }
        commands_.push_back(std::move(command));
        // Taking the flag and clearing it under one lock gives a burst a single wake-up: of three
        // commands posted during a wait, the first sees true and the other two see false.
        first = waiting_;
        waiting_ = false;
    }
    if (first) {
        wake();
    }
}

template <typename T>
T SipStackImpl::ask(const std::function<T()>& work, T busy, std::chrono::milliseconds wait)
{
    // The first round answers on this thread if nobody turns the stack, else it queues the
    // question and waits. The second round only looks whether the turning thread stopped
    // meanwhile; if it did, the work runs here. The queued copy may still run later, so the work
    // must bear being done twice. Not for use on the stack thread, which would wait for itself.
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            std::lock_guard<std::mutex> lock(turnMutex_);
            if (!turned_) {
                return work();
            }
        }
        if (attempt == 1) {
            break;
        }
        // Shared because std::function needs something copyable, and because the queued command
        // must keep the task alive when the caller gives up waiting. What the work throws comes
        // out of get() on the asking thread.
        auto task = std::make_shared<std::packaged_task<T()>>(work);
        std::future<T> answer = task->get_future();
        post(Command{Command::Kind::Query, nullptr, std::nullopt, {}, 0, TransportType::UDP, [task] { (*task)(); }});
        if (answer.wait_for(wait) == std::future_status::ready) {
            return answer.get();
        }
    }
    return busy;
}

// ---- the stack thread ------------------------------------------------------------------------

void SipStackImpl::process(int maxWaitMs)
{
    const auto now = std::chrono::steady_clock::now();
    // The stack sleeps until its transactions' next timer, a socket or a command, rather than
    // ticking every 10 ms; under load the transactions are still looked at once a tick at most.
    long long untilDue = maxWaitMs * 1000LL;
    if (const std::optional<std::chrono::microseconds> due = layer_.untilNextDue()) {
        // A timer due before the next tick waits for that tick: due in 3 ms with the tick 8 ms
        // away gives a wait of 8 ms, or 8000 microseconds.
        const auto at = std::max(now + *due, nextTick_);
        untilDue = std::chrono::duration_cast<std::chrono::microseconds>(at - now).count();
    }
    // With commands queued the wait is 0, yet the reactor still gets its turn, so sockets are
    // served under a stream of commands. maxWaitMs must not be negative, as clamp needs its lower
    // bound at or below the upper.
    const long long waitMicros = mayWait() ? std::clamp<long long>(untilDue, 0, maxWaitMs * 1000LL) : 0;
    // Whole seconds and the remaining microseconds: 2500000 becomes 2 and 500000.
    TimeValue limit(static_cast<long>(waitMicros / 1000000), static_cast<long>(waitMicros % 1000000));
    reactor_.handle_events(&limit);
    runCommands();
    // The clock is read again because the reactor may have waited. The next tick counts from now,
    // so ticks missed in a long pass are not made up for in a row.
    if (std::chrono::steady_clock::now() >= nextTick_) {
        nextTick_ = std::chrono::steady_clock::now() + tickInterval;
        layer_.process();
    }
    // Finished look-ups are deleted here, outside the reactor's callbacks, so that none is
    // destroyed while its own callback runs. The flush comes last to include messages from the
    // sockets, commands and timers of this pass.
    sweepLookups();
    flushHandedUp();
}

bool SipStackImpl::mayWait()
{
    std::lock_guard<std::mutex> lock(commandMutex_);
    // Looking at the queue and setting the flag under one lock closes the gap before the wait: a
    // command posted earlier makes the wait 0, and one posted later finds the flag set and wakes
    // the reactor.
    waiting_ = commands_.empty();
    return waiting_;
}

void SipStackImpl::runCommands()
{
    std::deque<Command> batch;
    bool shutdownAsked = false;
    {
        std::lock_guard<std::mutex> lock(commandMutex_);
        waiting_ = false;
        // Swapping lets the batch run without the lock, so posting threads are not held up by
        // sends or look-ups. The shutdown flag is read under the same lock: once it is set,
        // whatever was accepted for sending is in this batch or an earlier one.
        batch.swap(commands_);
        shutdownAsked = shutdownAsked_;
    }
    for (Command& command : batch) {
        run(command);
    }
    if (shutdownAsked) {
        handOverShutdown();
    }
}

void SipStackImpl::run(Command& command)
{
    switch (command.kind) {
    case Command::Kind::Send:
        if (command.message->isRequest()) {
            sendRequest(std::move(command.message), command.destination);
        } else {
            sendResponse(std::move(command.message));
        }
        break;
    case Command::Kind::SendStateless:
        // Must precede the send, which moves the message away.
        layer_.abandonServer(*command.message);
        sendWithoutState(std::move(command.message));
        break;
    case Command::Kind::KeepAlive:
        keepAlive(command.host, command.port, command.transport);
        break;
    case Command::Kind::Hold:
    case Command::Kind::Release:
        holdOrRelease(command.host, command.port, command.kind == Command::Kind::Hold);
        break;
    case Command::Kind::Query:
        command.query();
        break;
    }
}

void SipStackImpl::handOverShutdown()
{
    // runCommands comes here on every pass once shutdown was asked for; the flag keeps it to one
    // ShutdownMessage.
    if (shutdownHandedOver_) {
        return;
    }
    SIPSTACK_LOG(LogLevel::Info, "STACK", "Stack shut down");
    // Has to come before the flag is set, because handUp drops everything afterwards.
    handUp(std::make_unique<ShutdownMessage>());
    // Nothing goes up after it.
    shutdownHandedOver_ = true;
}

void SipStackImpl::sendRequest(std::unique_ptr<SipMessage> request, const std::optional<Uri>& destination)
{
    TransactionDestination to;
    try {
        // An explicit destination wins over both the Route and the Request-URI.
        const Uri target = destination ? *destination : targetOf(*request);
        to.host = target.host();
        to.port = target.port() != 0 ? target.port() : defaultPort;
        to.transport = isTcp(target.param("transport")) ? TransportType::TCP : TransportType::UDP;
        // oSIP retransmits or not by the top Via's transport: it must name the one used.
        if (request->hasVia()) {
            Via top = request->topVia();
            // Only a mismatch is rewritten: a Via that says "tcp" in small letters stays as it is
            // when TCP is used.
            if (isTcp(top.transport()) != (to.transport == TransportType::TCP)) {
                top.setTransport(transportName(to.transport));
                request->setTopVia(top);
            }
        }
    } catch (const BaseException& e) {
        failRequest(*request, "No destination: " + e.getMessage());
        return;
    }
    InetAddr address;
    if (numericAddress(to.host, to.port, address)) {
        startClient(std::move(request), to);
        return;
    }
    // The callback is a std::function and must be copyable, which a captured unique_ptr would
    // prevent. This is also why the request is copied when it is finally sent.
    std::shared_ptr<SipMessage> waiting(std::move(request));
    resolve(to.host, [this, waiting, to](const InetAddr* resolved, const std::string& failure) mutable {
        if (resolved == nullptr) {
            failRequest(*waiting, failure);
            return;
        }
        // From here on the host must be dotted, because routeTo does no look-up. The port stays
        // the one chosen above and not the one in the resolved address.
        to.host = resolved->get_host_addr();
        startClient(std::make_unique<SipMessage>(*waiting), to);
    });
}

void SipStackImpl::startClient(std::unique_ptr<SipMessage> request, const TransactionDestination& destination)
{
    // Taken now, since the request is moved into the layer before the log line might need it.
    const std::string brief = request->brief();
    if (!layer_.sendRequest(std::move(request), destination)) {
        SIPSTACK_LOG(LogLevel::Warning, "STACK", "Could not send " + brief);
    }
}

void SipStackImpl::sendResponse(std::unique_ptr<SipMessage> response)
{
    std::unique_ptr<SipMessage> stateless = layer_.sendResponse(std::move(response));
    // A message that comes back was not taken by the layer and goes out by its Via alone; null
    // means there is nothing left to do.
    if (stateless) {
        sendWithoutState(std::move(stateless));
    }
}

// Over TCP the answer goes back on the connection its request came in on while that is open
// (RFC 3261 18.2.2): a phone behind a NAT, or one that listens on no port, hears nothing else.
// Once it has closed, a new connection goes to the received (else sent-by) host and the sent-by
// port: the rport of a connection names a port nobody listens on.
void SipStackImpl::sendWithoutState(std::unique_ptr<SipMessage> response)
{
    std::string host;
    int port = defaultPort;
    TransportType type = TransportType::UDP;
    try {
        const Via top = response->topVia();
        type = isTcp(top.transport()) ? TransportType::TCP : TransportType::UDP;
        if (type == TransportType::TCP && tcp_ != nullptr) {
            // The Via is not consulted for an address while the connection is found: the answer
            // goes to that connection's peer.
            if (const Connection* connection = tcp_->requestConnection(*response)) {
                tcp_->send(*response, connection->peer());
                return;
            }
        }
        host = top.param("received").empty() ? top.sentHost() : top.param("received");
        const std::string rport = type == TransportType::UDP ? top.param("rport") : std::string();
        // First a filled-in rport, then the sent-by port, then 5060. With sent-by port 5062 and
        // rport=40000, UDP answers to 40000 and TCP to 5062. An rport that is no number becomes 0
        // in atoi and is refused by numericAddress in the callback.
        port = !rport.empty() ? std::atoi(rport.c_str()) : top.sentPort() != 0 ? top.sentPort() : defaultPort;
    } catch (const BaseException& e) {
        SIPSTACK_LOG(LogLevel::Warning, "STACK", "Dropping response without a readable Via: " + e.getMessage());
        return;
    }
    std::shared_ptr<SipMessage> waiting(std::move(response));
    resolve(host, [this, waiting, port, type](const InetAddr* resolved, const std::string& failure) {
        InetAddr address;
        Transport* transport = transportFor(type);
        // The null check must stay first, as the address is read right after it. The resolved
        // address supplies the host only; the port worked out above is joined to it here.
        if (resolved == nullptr || transport == nullptr || !numericAddress(resolved->get_host_addr(), port, address)) {
            SIPSTACK_LOG(LogLevel::Warning, "STACK",
                         "Dropping " + waiting->brief() + ": " + (resolved ? "no transport or port" : failure));
            return;
        }
        transport->send(*waiting, address);
    });
}

void SipStackImpl::keepAlive(const std::string& host, int port, TransportType type)
{
    InetAddr address;
    Transport* transport = transportFor(type);
    // No look-up is made for a keep-alive: a host name ends here with a warning.
    if (transport == nullptr || !numericAddress(host, port, address)) {
        SIPSTACK_LOG(LogLevel::Warning, "STACK",
                     std::string("No keep-alive over ") + transportName(type) + " to " + host + ":" +
                         std::to_string(port));
        return;
    }
    if (!transport->sendKeepAlive(address)) {
        SIPSTACK_LOG(LogLevel::Debug, "STACK", "No connection for a keep-alive to " + address.get_host_addr_port());
    }
}

void SipStackImpl::holdOrRelease(const std::string& host, int port, bool hold)
{
    InetAddr peer;
    if (tcp_ == nullptr || !numericAddress(host, port, peer)) {
        SIPSTACK_LOG(LogLevel::Warning, "STACK",
                     std::string("Cannot ") + (hold ? "hold" : "release") + " a TCP connection to " + host + ":" +
                         std::to_string(port) + (tcp_ == nullptr ? ": no TCP transport" : ": not a dotted address"));
        return;
    }
    if (hold) {
        tcp_->hold(peer);
    } else {
        tcp_->release(peer);
    }
}

void SipStackImpl::failRequest(const SipMessage& request, const std::string& reason)
{
    SIPSTACK_LOG(LogLevel::Warning, "STACK", "Could not send " + request.brief() + ": " + reason);
    // An ACK has no response in SIP, so nobody waits for one and the log line is all.
    if (request.method() == MethodTypes::ACK) {
        return;
    }
    try {
        // Joins the messages of this pass and reaches the user like a response from the network.
        handUp(Helper::makeResponse(request, 503));
    } catch (const BaseException&) {
        // A request that cannot be answered cannot be waited for either.
    }
}

void SipStackImpl::resolve(const std::string& host, Resolved then)
{
    InetAddr address;
    // A dotted host calls back before resolve returns, so callers must have finished with what
    // they moved into the callback. The port 1 merely gets past the range check, and the address
    // lives just for the call.
    if (numericAddress(host, 1, address)) {
        then(&address, std::string());
        return;
    }
    // Made at the first name to look up; a stack given only dotted hosts never creates one.
    if (!resolver_) {
        resolver_ = std::make_unique<DnsResolver>(&reactor_);
    }
    // Stored before it starts, so the list owns the look-up whenever its answer comes. It stays
    // there until sweepLookups finds it done.
    lookups_.push_back(std::make_unique<HostLookup>(reactor_, std::move(then)));
    lookups_.back()->start(*resolver_, host);
}

void SipStackImpl::sweepLookups()
{
    lookups_.remove_if([](const std::unique_ptr<HostLookup>& lookup) { return lookup->done(); });
}

Transport* SipStackImpl::transportFor(TransportType type) const
{
    // Null when no transport of the type was added; callers have to check.
    return type == TransportType::UDP ? udp_ : static_cast<Transport*>(tcp_);
}

std::string SipStackImpl::dumpNow() const
{
    // Reads the stack thread's state without a lock, so it has to be called through ask().
    std::string text = "Transports:";
    for (const auto& transport : transports_) {
        text +=
            std::string(" ") + transportName(transport->type()) + " " + transport->localAddress().get_host_addr_port();
    }
    text += "\r\nConnections: " + std::to_string(tcp_ ? tcp_->connectionManager().size() : 0);
    if (tcp_) {
        for (const std::string& connection : tcp_->connectionManager().describe()) {
            text += "\r\n  " + connection;
        }
    }
    text += "\r\nTransactions: " + std::to_string(layer_.transactionCount());
    for (const std::string& transaction : layer_.transactionBriefs()) {
        text += "\r\n  " + transaction;
    }
    return text;
}

void SipStackImpl::handUp(std::unique_ptr<Message> message)
{
    // Messages that arrive after the ShutdownMessage end here, which keeps that one the last the
    // user sees.
    if (shutdownHandedOver_) {
        SIPSTACK_LOG(LogLevel::Debug, "STACK", "Stack shut down, dropping " + message->brief());
        return;
    }
    handedUp_.push_back(std::move(message));
}

void SipStackImpl::flushHandedUp()
{
    if (handedUp_.empty()) {
        return;
    }
    // Held through the user's post, which is what makes unregisterTransactionUser wait until the
    // hand-over is finished.
    std::lock_guard<std::mutex> lock(userMutex_);
    if (user_ == nullptr) {
        for (const std::unique_ptr<Message>& message : handedUp_) {
            SIPSTACK_LOG(LogLevel::Debug, "STACK", "No transaction user for " + message->brief());
        }
        handedUp_.clear();
        return;
    }
    user_->post(handedUp_);
}

bool SipStackImpl::userQueueFull()
{
    std::lock_guard<std::mutex> lock(userMutex_);
    // Messages collected in this pass are not in the user's queue yet, so they are counted in:
    // with 30 waiting, room is asked for with 30. Without a user the queue never counts as full.
    return user_ != nullptr && !user_->hasRoom(handedUp_.size());
}

// Retransmissions of requests and answers to transactions the stack knows go on: the layer
// absorbs the first and needs the second to end what the user already began.
bool SipStackImpl::shed(const SipMessage& message)
{
    if (layer_.knows(message)) {
        return false;
    }
    // Counts dropped messages and those answered 503 alike. Relaxed order is enough, as
    // shedCount() reads a bare number that guards no other data.
    shed_.fetch_add(1, std::memory_order_relaxed);
    if (message.isResponse() || message.method() == MethodTypes::ACK) {
        SIPSTACK_LOG(LogLevel::Debug, "STACK", "Queue full, dropping " + message.brief());
        return true;
    }
    SIPSTACK_LOG(LogLevel::Debug, "STACK", "Queue full, answering 503 to " + message.brief());
    try {
        // Sent past the transaction layer, so refusing a request under load starts no transaction.
        // The request counts as shed even if this fails.
        sendWithoutState(Helper::makeResponse(message, 503));
    } catch (const BaseException& e) {
        SIPSTACK_LOG(LogLevel::Warning, "STACK", "Could not answer " + message.brief() + ": " + e.getMessage());
    }
    return true;
}

void SipStackImpl::onMessage(std::unique_ptr<SipMessage> message, const TransportSource& source)
{
    // The order matters: shed() counts and may answer, so it must run only when the queue is full.
    if (userQueueFull() && shed(*message)) {
        return;
    }
    layer_.receive(std::move(message),
                   TransactionDestination{source.address.get_host_addr(), source.address.hport(), source.type});
}

void SipStackImpl::onFailure(const TransportFailure& failure)
{
    // Without an id there is no transaction to tell, as with a message sent statelessly.
    if (!failure.transactionId.empty()) {
        layer_.transportFailed(failure.transactionId, failure.method);
    }
}

bool SipStackImpl::connectionInUse(const InetAddr& peer) const
{
    return layer_.usesConnection(peer.get_host_addr(), peer.hport());
}

bool SipStackImpl::send(const SipMessage& message, const TransactionDestination& destination)
{
    InetAddr address;
    Transport* transport = routeTo(destination, address);
    if (transport == nullptr) {
        warnNoRoute(destination, message.brief());
        return false;
    }
    transport->send(message, address);
    // True means the message was given to a transport, not that it arrived; a failure noticed
    // later comes in through onFailure.
    return true;
}

bool SipStackImpl::sendEncoded(const TransportOutgoing& outgoing, const TransactionDestination& destination)
{
    InetAddr address;
    Transport* transport = routeTo(destination, address);
    if (transport == nullptr) {
        // There is no SipMessage here to take a brief from, hence the fixed words.
        warnNoRoute(destination, "an answer kept for retransmissions");
        return false;
    }
    transport->send(outgoing, address);
    return true;
}

Transport* SipStackImpl::routeTo(const TransactionDestination& destination, InetAddr& address) const
{
    Transport* transport = transportFor(destination.transport);
    // Null stands for a missing transport as well as for a host that is not dotted or a port out
    // of range; the address is filled in only on success.
    return transport != nullptr && numericAddress(destination.host, destination.port, address) ? transport : nullptr;
}

void SipStackImpl::warnNoRoute(const TransactionDestination& destination, const std::string& what)
{
    SIPSTACK_LOG(LogLevel::Warning, "STACK",
                 std::string("No ") + transportName(destination.transport) + " transport to " + destination.host + ":" +
                     std::to_string(destination.port) + " for " + what);
}

void SipStackImpl::onMessage(std::unique_ptr<SipMessage> message, bool absorbedAck)
{
    // The mark has to be set while the message is still a SipMessage here, since handUp takes it
    // as a plain Message.
    message->setAbsorbedAck(absorbedAck);
    handUp(std::move(message));
}

} // namespace sipstack
