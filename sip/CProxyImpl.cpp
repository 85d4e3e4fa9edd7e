/*
 * Runs the life of the SIP proxy: binding the local port, waking the engine for queued messages,
 * following config changes and tearing everything down. start binds a stack and hands on to
 * finishStart; when no port can be had it leaves startPending set, and a later rebind that
 * succeeds runs finishStart instead. Messages travel from the stack's queue through
 * drainStackQueue and handleStackMessage into internalProcess. Port 0 in serverUri marks a server
 * name that did not resolve, which sends finishStart to the control tunnel and silences
 * keep-alives. currentConnectError holds the last connect failure and makes getTunnelStatusCode
 * answer FAILED until it is cleared.
 */
#include "sip/CProxyImpl.h"

#include "net/InetAddr.h"
#include "net/NetUtil.h"
#include "sdk/core/Config.h"
#include "sdk/core/ConnectError.h"
#include "sdk/core/Event.h"
#include "sdk/core/EventManager.h"
#include "sdk/core/Subsystems.h"
#include "sip/DelayedRequestHandler.h"
#include "sip/LogAdapter.h"
#include "sip/ProxyStack.h"
#include "sip/ServerVersionGates.h"
#include "sip/SipUtils.h"
#include "sip/StackArrivalWakeUp.h"
#include "sipstack/BaseException.h"
#include "sipstack/KeepAliveMessage.h"
#include "sipstack/Log.h"
#include "sipstack/ShutdownMessage.h"
#include "sipstack/SipMessage.h"
#include "sipstack/SipStack.h"
#include "sipstack/Transport.h"
#include "stun/StunManager.h"
#include "tunnel/ControlTunnel.h"
#include "tunnel/ControlTunnelInfo.h"
#include "tunnel/TunnelMgr.h"
#include "util/NumberFormat.h"
#include "util/Reactor.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/Timer.h"
#include "util/TraceFunctor.h"

#include <cstdlib>
#include <cstring>
#include <exception>

using Trace = TraceFunctor<TraceWrapper>;

const char* const CProxyImpl::CLASSNAME = "CProxy";
const char* const CProxyImpl::TU_NAME = "Tessaron ProxyClient";
// These pointers are never dereferenced: onTimeout compares them to tell which timer fired, so the
// two values must differ.
const void* const CProxyImpl::KEEP_ALIVE_TIMER_ARG = reinterpret_cast<const void*>(0x7802);
const void* const CProxyImpl::FALLBACK_POLL_TIMER_ARG = reinterpret_cast<const void*>(0x7801);

namespace {
const char* yesNo(bool value)
{
    return value ? "true" : "false";
}

const char* supportText(bool supported)
{
    return supported ? "supports" : "don't support";
}
} // namespace

// Resolving the server may block here if a name is configured. The config pointer is not owned and
// must outlive the proxy, as the destructor still calls it to drop the listener.
CProxyImpl::CProxyImpl(Config* config) : config(config), registrations(this)
{
    readZrvSipAddress();
    config->addListener(this);
}

CProxyImpl::~CProxyImpl()
{
    // Unstopped (the engine always stops first): the stack's thread must end before the
    // members it reaches go.
    proxyStack.reset();
    // The notice set in finishStart holds a raw pointer to wakeUp, so it is cleared before the
    // members are destroyed.
    setArrivalNotice({});
    // As a stop does, while every member the calls and transactions reach is still there.
    registrations.deleteAll();
    deferredDelete.flush();
    // The map does not own its transactions: an unstopped proxy still ends them.
    delayedTransactions.clear();
    requestMap.deleteAll();
    // The stack must no longer call the adapter once the proxy is gone.
    sipstack::Log::initialize(sipstack::Log::Type::Cout, sipstack::LogLevel::Crit, "vdclient");
    config->removeListener(this);
}

// The string is a function static because a reference is returned; a temporary built from TU_NAME
// would be gone by the time the caller reads it.
const std::string& CProxyImpl::name() const
{
    static const std::string tuName(TU_NAME);
    return tuName;
}

// Null before the first start, after stop and after a rebind that could not bind, so callers check
// it at every use.
sipstack::SipStack* CProxyImpl::getStack() const
{
    return proxyStack != nullptr ? proxyStack->stack() : nullptr;
}

std::uint64_t CProxyImpl::getShedCount() const
{
    const sipstack::SipStack* stack = getStack();
    return stack != nullptr ? stack->shedCount() : 0;
}

std::string CProxyImpl::getActiveLocalAddress()
{
    return Subsystems::getActiveLocalAddress();
}

// Binds the port and starts the stack's thread. A failed bind is reported rather than thrown: the
// proxy then waits, not running, for a rebind to bring a port.
void CProxyImpl::start()
{
    startPending = false;
    proxyStack = std::make_unique<ProxyStack>(*this);
    const unsigned configuredPort = config->getLocalSipPort();
    try {
        sipPort = bindStack(*proxyStack, configuredPort);
        // A start after a stop (service mode unlocked again) leaves an earlier port failure behind.
        if (currentConnectError == ConnectError::BAD_SIP_PORT) {
            currentConnectError = nullptr;
        }
    } catch (const sipstack::Transport::Exception& e) {
        VDC_TRACE(TGroup::SIP, TLevel::SEVERE, "start",
                  "MAJOR ERROR: Failed binding to SIP port " + n2s(configuredPort) + ": " + e.getMessage() +
                      " !!!!!!!!!!!!!! ");
        sipPort = 0;
        reportBadSipPort(e.getMessage());
    }
    // Also done after a failed bind, when ownUri gets port 0.
    takeOwnAddress();
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "start", "Got active SIP address: " + ownUri.toString());
    // Registered with or without a port, so a connectivity result can arrive while the start is
    // still pending. stop removes the listener again.
    if (StunManager* stun = Subsystems::getStunMgr()) {
        stun->registerUdpConnectivityListener(this, true, CONNECTIVITY_TIMEOUT_MS);
    }
    if (sipPort == 0) {
        VDC_TRACE(TGroup::SIP, TLevel::INFO, "start", "Couldn't acquire SIP port, not starting tunnel either");
        // The ProxyStack object stays although its thread never ran; rebind replaces it and,
        // seeing startPending, completes the start.
        startPending = true;
        return;
    }
    proxyStack->startThread();
    finishStart();
}

// Start's steps after a port is bound, also run by the rebind that binds a first port.
void CProxyImpl::finishStart()
{
    startPending = false;
    if (tunnelForced()) {
        VDC_TRACE(TGroup::SIP, TLevel::INFO, "start",
                  "Always tunneling signaling/media flag set, starting control-tunnel without judging STUN.");
        // Forced tunnelling is checked first, so the tunnel is asked for once even when the server
        // address is unresolved as well.
        askForControlTunnel();
    } else if (serverUri.port() == 0) {
        VDC_TRACE(TGroup::SIP, TLevel::MAIN, "start",
                  "Failed to resolve server sip address. Trying tunnel to " + config->getProxyServerAddresses());
        askForControlTunnel();
    }
    running = true;
    wakeUp = std::make_unique<StackArrivalWakeUp>([this] { drainStackQueue(); }, Reactor::instance());
    // The lambda keeps a raw pointer, so wakeUp must outlive the notice: stop clears the notice
    // before it resets wakeUp.
    setArrivalNotice([wake = wakeUp.get()] { wake->arrived(); });
    if (!wakeUp->canNotify()) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "start",
                  "The SIP stack cannot wake the engine (" + std::string(std::strerror(wakeUp->notifierError())) +
                      "), polling its queue instead");
        // With FALLBACK_POLL_INTERVAL_US at 10000 the queue is looked at about every 10 ms, which
        // bounds how long a message waits when no wake-up works.
        fallbackPollTimer =
            std::make_unique<Timer>(this, 0, FALLBACK_POLL_INTERVAL_US, Timer::PERIODIC, FALLBACK_POLL_TIMER_ARG);
    }
    // Zero turns keep-alives off without a log line, while a negative value turns them off with a
    // warning. The interval is read here, at the end of a start.
    if (const int interval = config->getKeepAliveIntervalForSip(); interval > 0) {
        keepAliveTimer = std::make_unique<Timer>(this, interval, 0, Timer::PERIODIC, KEEP_ALIVE_TIMER_ARG);
    } else if (interval < 0) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "start",
                  "Sip/keepAliveIntervalForSip " + n2s(interval) + " is no interval, sending no SIP keep-alives");
    }
    VDC_TRACE(TGroup::SIP, TLevel::MAIN, "start",
              "SIP stack up&running, listening for SIP on " + ownUri.host() + ":" + n2s(sipPort) +
                  ", proxying to server " + serverUri.host() + ":" + n2s(serverUri.port()));
}

// Returns the port that was bound. A bind failure leaves as a Transport::Exception, which both
// start and rebind catch to report the bad port.
unsigned short CProxyImpl::bindStack(ProxyStack& target, unsigned port)
{
    // The stack's lines are handed on at the level the tracer writes at the time of binding.
    sipstack::Log::initialize(sipstack::Log::Type::Cout, LogAdapter::stackLevelFor(Trace::getLogLevel()), "vdclient",
                              &logAdapter);
    return target.bind(static_cast<unsigned short>(port), config->getLocalAddress());
}

// The first non-empty host wins: the configured address, then the active local address, then the
// stack's own. The last needs proxyStack in place, so callers run this after storing the stack,
// and after setting sipPort.
void CProxyImpl::takeOwnAddress()
{
    std::string host = config->getLocalAddress();
    if (host.empty()) {
        host = getActiveLocalAddress();
    }
    if (host.empty() && getStack() != nullptr) {
        host = getStack()->getHostAddress();
    }
    ownUri.setHost(host);
    ownUri.setPort(sipPort);
}

// The error is stored before the event goes out, so a listener asking for the status during the
// notification already sees FAILED. Without an event manager the stored error is the only sign
// besides the log.
void CProxyImpl::reportBadSipPort(const std::string& failure)
{
    currentConnectError = ConnectError::BAD_SIP_PORT;
    if (EventManager* events = Subsystems::getEventMgr()) {
        Event event(Event::FAILED, static_cast<Event::EventSubState>(ConnectError::BAD_SIP_PORT->code),
                    ConnectError::BAD_SIP_PORT->description + " " + n2s(config->getLocalSipPort()) + ": " + failure);
        events->notify(&event);
    }
}

// Takes down in order: listeners and timers first, so nothing new is triggered, then registrations
// and transactions while the stack still exists, then the stack and its wake-up, and the control
// tunnel last.
void CProxyImpl::stop()
{
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "stop", "Sip Proxy stopping");
    running = false;
    startPending = false;
    if (StunManager* stun = Subsystems::getStunMgr()) {
        stun->removeUdpConnectivityListener(this);
    }
    keepAliveTimer.reset();
    fallbackPollTimer.reset();
    registrations.deleteAll();
    // The engine may stop its reactor right after: what waits for a later pass or an answer goes
    // now, also the calls that ended themselves as they were forced down.
    deferredDelete.flush();
    delayedTransactions.clear();
    requestMap.deleteAll();
    if (proxyStack != nullptr) {
        proxyStack->detachUser();
        proxyStack.reset();
    }
    setArrivalNotice({});
    wakeUp.reset();
    // What the old stack handed up belongs to the run that ended, not to the next start.
    while (getNext() != nullptr) {
    }
    leaveControlTunnel();
}

void CProxyImpl::onTimeout(const void* arg)
{
    if (arg == FALLBACK_POLL_TIMER_ARG) {
        drainStackQueue();
    } else if (arg == KEEP_ALIVE_TIMER_ARG) {
        sendKeepAlives();
    }
}

// Empties the queue in one go, since one wake-up may stand for several messages. It serves both
// the wake-up and the fallback poll.
void CProxyImpl::drainStackQueue()
{
    while (std::unique_ptr<sipstack::Message> message = getNext()) {
        handleStackMessage(std::move(message));
    }
}

// Exceptions are caught per message, so one bad message costs itself and not those queued behind
// it. A message that is neither SIP nor a shutdown notice is dropped silently.
void CProxyImpl::handleStackMessage(std::unique_ptr<sipstack::Message> message)
{
    try {
        // The cast is tested before release gives up ownership, so a message of another kind stays
        // owned and is freed on return.
        if (dynamic_cast<sipstack::SipMessage*>(message.get()) != nullptr) {
            internalProcess(
                std::unique_ptr<sipstack::SipMessage>(static_cast<sipstack::SipMessage*>(message.release())), false);
        } else if (dynamic_cast<sipstack::ShutdownMessage*>(message.get()) != nullptr) {
            VDC_TRACE(TGroup::SIP, TLevel::WARNING, "onTimeout",
                      "Got shutdown message from stack! \r\n" + message->encode());
        }
    } catch (const sipstack::BaseException& e) {
        VDC_TRACE(TGroup::SIP, TLevel::SEVERE, "onTimeout", "Unhandled exception: " + e.getMessage());
    } catch (const std::exception& e) {
        // The drain goes on to its end, or the stack's next arrival would go untold.
        VDC_TRACE(TGroup::SIP, TLevel::SEVERE, "onTimeout", std::string("Unhandled exception: ") + e.what());
    }
}

// A fired timer can find no stack, as a failed rebind drops the stack but leaves the timer
// running.
void CProxyImpl::sendKeepAlives()
{
    sipstack::SipStack* stack = getStack();
    if (stack == nullptr) {
        VDC_TRACE(TGroup::SIP, TLevel::DEBUG, "onTimeout", "No SIP port bound, no keep-alive sent");
        return;
    }
    sendKeepAlives(*stack, serverUri, registrations.hasUdpRegistrations(), registrations.hasTcpRegistrations());
}

void CProxyImpl::sendKeepAlives(sipstack::SipStack& stack, const sipstack::Uri& server, bool overUdp, bool overTcp)
{
    // An unresolved server has port 0 and an empty host, so there is nowhere to send.
    if (server.port() == 0) {
        return;
    }
    const sipstack::KeepAliveMessage keepAlive;
    // The two transports are independent: with users registered over both, each tick sends one
    // keep-alive over UDP and one over TCP.
    if (overUdp) {
        stack.sendTo(keepAlive, server.host(), server.port(), sipstack::TransportType::UDP);
    }
    // The stack sends over TCP only on a connection already open, so nothing is asked first.
    if (overTcp) {
        stack.sendTo(keepAlive, server.host(), server.port(), sipstack::TransportType::TCP);
    }
}

void CProxyImpl::onConfigChanged(unsigned mask)
{
    // While locked, a change is dropped and not queued; settings are read from config again when
    // next needed, as start does with the port.
    if (config->getClientLocked()) {
        VDC_TRACE(TGroup::SIP, TLevel::INFO, "onConfigChanged",
                  "Not acting on new config in locked mode. hold to we go unlocked.");
        return;
    }
    // The first matching branch wins. A mask with both the port and the address needs one rebind,
    // because it reads both anew.
    if ((mask & CP_LOCAL_SIP_PORT) != 0) {
        VDC_TRACE(TGroup::SIP, TLevel::INFO, "onConfigChanged",
                  "Changing sip port from " + n2s(sipPort) + " to " + n2s(config->getLocalSipPort()));
        rebind();
    } else if ((mask & CP_LOCAL_ADDRESS) != 0) {
        VDC_TRACE(TGroup::SIP, TLevel::INFO, "onConfigChanged",
                  "Changing sip address from " + ownUri.host() + " to " + config->getLocalAddress());
        rebind();
    } else if ((mask & (CP_ALWAYS_TUNNEL_MEDIA | CP_SIGNALING_MODE)) != 0) {
        changeTunnelForcing();
    } else if ((mask & CP_PROXY_SERVER_ADDRESSES) != 0) {
        readZrvSipAddress();
    }
}

// Replaces the stack to apply a new port or address. If the bind fails there is no stack at all:
// the old one is not brought back.
void CProxyImpl::rebind()
{
    if (sipPort == 0 || proxyStack == nullptr) {
        VDC_TRACE(TGroup::SIP, TLevel::INFO, "onConfigChanged", "Got valid SIP port, restarting tunnel or STUN.");
        if (sipPort != 0 && tunnelForced()) {
            askForControlTunnel();
        }
    }
    // Whatever the port says, an old stack goes: a start that bound nothing still made one.
    if (proxyStack != nullptr) {
        // The old stack must go before the new one binds: when just the address changed, both want
        // the same port and the old socket could block the bind.
        proxyStack->detachUser();
        proxyStack.reset();
    }
    // Held locally until it is bound and its thread runs; if binding throws, it is destroyed on
    // the way out and proxyStack stays null.
    auto fresh = std::make_unique<ProxyStack>(*this);
    const unsigned configuredPort = config->getLocalSipPort();
    try {
        const unsigned short bound = bindStack(*fresh, configuredPort);
        fresh->startThread();
        proxyStack = std::move(fresh);
        sipPort = bound;
    } catch (const sipstack::Transport::Exception& e) {
        VDC_TRACE(TGroup::SIP, TLevel::SEVERE, "onConfigChanged",
                  "Failed to change SIP port " + n2s(configuredPort) + ": " + e.getMessage() + " going disabled.");
        reportBadSipPort(e.getMessage());
        return;
    }
    takeOwnAddress();
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "onConfigChanged",
              "Successfully changed SIP listening address to " + ownUri.host() + ":" + n2s(sipPort));
    if (currentConnectError == ConnectError::BAD_SIP_PORT) {
        currentConnectError = nullptr;
    }
    // For example, start found the port taken and set startPending; the user picks a free port,
    // this bind succeeds, and the wake-up, timers and running flag are set up now.
    if (startPending) {
        finishStart();
    }
}

void CProxyImpl::changeTunnelForcing()
{
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "onConfigChanged",
              std::string("Changing always tunnel media to ") + yesNo(config->getAlwaysTunnelMedia()) +
                  ", signalingmode to " + config->getSignalingMode());
    const StunManager* stun = Subsystems::getStunMgr();
    if (tunnelForced() && controlTunnel == nullptr) {
        VDC_TRACE(TGroup::SIP, TLevel::INFO, "onConfigChanged", "Always tunnel media set, connecting tunnel!");
        // The tunnel is given up only when nothing depends on it: no longer forced, no user
        // registered, and STUN has found UDP to work. Without a STUN manager that last point is
        // unknown, so the tunnel is kept.
        askForControlTunnel();
    } else if (!tunnelForced() && controlTunnel != nullptr && registrations.isEmpty() && stun != nullptr &&
               stun->isUdpSupported()) {
        VDC_TRACE(TGroup::SIP, TLevel::INFO, "onConfigChanged",
                  "Always tunnel media set false, UDP supported and no registrations, disconnecting tunnel!");
        leaveControlTunnel();
        currentConnectError = nullptr;
    }
}

// Turns the server's version into feature flags and passes the matching modes to STUN.
void CProxyImpl::setProxyServerVersion(const std::string& version)
{
    const ServerVersionGates gates = ServerVersionGates::forVersion(version);
    serverSupportsIce = gates.supportsIce;
    serverSupportsStunTurn = gates.supportsStunTurn;
    StunManager* stun = Subsystems::getStunMgr();
    // The gate is optional: when the version says nothing about the port format, STUN keeps its
    // current setting.
    if (stun != nullptr && gates.oldRequestedPortFormat.has_value()) {
        stun->oldRequestedPortFormat(*gates.oldRequestedPortFormat);
    }
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "setProxyServerVersion",
              "Proxy server version " + sipstack::Log::oneLine(version) + " " + supportText(serverSupportsIce) +
                  " client ICE and " + supportText(serverSupportsStunTurn) + " STUN/TURN");
    if (stun != nullptr) {
        stun->useOldStunMode(!serverSupportsStunTurn);
    }
}

// Sets serverUri from the configured address. A numeric host is used as it is, and a missing port
// becomes 5060.
void CProxyImpl::readZrvSipAddress()
{
    const SipUtils::HostPort server = SipUtils::splitHostPort(config->getProxyServersSipAddress());
    std::string host = server.host;
    int port = server.port.value_or(DEFAULT_SIP_PORT);
    if (!NetUtil::isNumericIpAddress(host.c_str())) {
        // Blocking, as a configured name is resolved once per change.
        const InetAddr resolved(static_cast<unsigned short>(port), host.c_str());
        if (resolved.get_ip_address() == 0) {
            VDC_TRACE(TGroup::SIP, TLevel::WARNING, "readZrvSipAddress", "Failed to resolve the zrv address " + host);
            // For example, a name without a port starts as port 5060; if the lookup yields address
            // 0, host becomes empty and port 0. The previous address is overwritten too, so a
            // failed lookup does not leave the old server in use.
            host.clear();
            port = 0;
        } else {
            host = resolved.get_host_addr();
        }
    }
    serverUri.setHost(host);
    serverUri.setPort(port);
    VDC_TRACE(TGroup::SIP, TLevel::MAIN, "readZrvSipAddress", "Got new sipservers address: " + host + ":" + n2s(port));
}

// Zero means no control tunnel is held or it has no info yet.
int CProxyImpl::getLocalTunnelPort()
{
    ControlTunnelInfo* info = controlTunnel != nullptr ? controlTunnel->getTunnelInfo() : nullptr;
    return info != nullptr ? info->getLocalTunnelPort() : 0;
}

// A locked client or a stored connect error outranks any tunnel state. With neither, and no tunnel
// info, the answer is UDP_CONNECTED, so that code is also the default and no proof that UDP was
// tested.
int CProxyImpl::getTunnelStatusCode()
{
    if (config->getClientLocked() || currentConnectError != nullptr) {
        return Event::FAILED;
    }
    TunnelMgr* tunnels = Subsystems::getTunnelMgr();
    ControlTunnelInfo* info = tunnels != nullptr ? tunnels->getTunnelInfo() : nullptr;
    return info != nullptr ? info->getTunnelConnectStatusCode() : Event::UDP_CONNECTED;
}

// A start still waiting for a port also reads as not running.
std::string CProxyImpl::getDump() const
{
    std::string text = "********** SIP DUMP *************";
    if (!running) {
        return text + "\nNot running.";
    }
    text += "\r\nSip Alive, listening on " + n2s(sipPort) + ", uri " + ownUri.toString() + ", proxying to " +
            serverUri.toString();
    sipstack::SipStack* stack = getStack();
    // Running without a stack is possible after a rebind that failed, and shows as DISABLED.
    text += stack != nullptr ? "\r\nStack : " + stack->dump() : std::string("\r\nStack : DISABLED");
    text += std::string("\r\nServer ") + supportText(serverSupportsIce) + " ICE and " +
            supportText(serverSupportsStunTurn) + " STUN/TURN";
    text += "\r\nRegs: " + registrations.toString();
    text += "\r\nRequest in process: " + requestMap.toString();
    if (controlTunnel != nullptr) {
        ControlTunnelInfo* info = controlTunnel->getTunnelInfo();
        text += "\r\n\r\nControl tunnel established towards " + (info != nullptr ? info->getZrvAddress() : "") +
                ", version" + (info != nullptr ? info->getServerVersionId() : "");
    } else {
        text += "\r\nNo control tunnel established.";
    }
    return text;
}
