/*
 * Owns the SIP proxy and passes the engine's calls on to it. The constructor only builds the
 * proxy; start sets up the stack's logging and then starts it, and stop ends it while the object
 * stays allocated, so later queries still reach it. The queries ask the proxy each time and store
 * nothing here, except the NAT type, which comes from the STUN manager.
 */
#include "sip/SipManager.h"

#include "sdk/core/Subsystems.h"
#include "sip/CProxyImpl.h"
#include "sipstack/Log.h"
#include "stun/StunManager.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const SipManager::CLASSNAME = "SipManager";

SipManager::SipManager(Config* config) : config(config)
{
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "SipManager", "Starting SIP mgr");
    proxy = std::make_unique<CProxyImpl>(config);
}

// Defined here, where CProxyImpl is complete, because unique_ptr's deleter cannot compile against
// the header's forward declaration.
SipManager::~SipManager() = default;

void SipManager::start()
{
    // Quiet until the proxy hands the stack's lines to the tracer when it binds.
    sipstack::Log::initialize(sipstack::Log::Type::File, sipstack::LogLevel::Err, "VDclient");
    proxy->start();
}

void SipManager::stop()
{
    VDC_TRACE(TGroup::SIP, TLevel::MAIN, "stop", "Stopping sip-proxy");
    if (proxy != nullptr) {
        proxy->stop();
    }
    VDC_TRACE(TGroup::SIP, TLevel::MAIN, "stop", "Stopping sip-proxy done");
}

std::uint16_t SipManager::getSipPort() const
{
    return proxy->getSipPort();
}

int SipManager::getLocalTunnelPort()
{
    return proxy != nullptr ? proxy->getLocalTunnelPort() : 0;
}

int SipManager::getTunnelStatusCode()
{
    return proxy != nullptr ? proxy->getTunnelStatusCode() : 0;
}

ConnectError* SipManager::getTunnelConnectError()
{
    return proxy != nullptr ? proxy->getCurrentConnectError() : nullptr;
}

std::string SipManager::displayRegistrations() const
{
    return proxy->displayRegistrations();
}

std::string SipManager::displayCalls() const
{
    return proxy->displayCalls();
}

std::uint64_t SipManager::getShedCount() const
{
    return proxy->getShedCount();
}

std::string SipManager::getDump() const
{
    return proxy->getDump();
}

std::string SipManager::getStunType() const
{
    // There may be no STUN manager, and the answer is then "Unknown".
    const StunManager* stun = Subsystems::getStunMgr();
    return stun != nullptr ? stun->getUdpNatTypeString() : std::string("Unknown");
}
