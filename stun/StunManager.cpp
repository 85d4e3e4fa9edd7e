/*
 * Turns configuration text into STUN servers to probe and TURN servers to offer, resolving names
 * through DNS where needed. start() creates the discovery client and then reads both lists. Once
 * no STUN look-up is pending, checkStunQueries() hands the merged addresses to restartDiscovery(),
 * which probes and sets the refresh timer; TURN addresses are merged only when somebody asks.
 * Configuration changes and a mode switch go through the same reading steps. Questions about
 * results are passed to the client and get fixed fallback values while there is none.
 */
#include "stun/StunManager.h"

#include "net/NetUtil.h"
#include "sdk/core/Config.h"
#include "stun/StunUtils.h"
#include "util/DnsResolver.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/TraceFunctor.h"

#include <algorithm>

const char* const StunManager::CLASSNAME = "StunManager";

namespace {

// The groups onConfigChanged() tests for; keep the two in step.
constexpr unsigned int CONFIG_MASK = CP_PROXY_SERVER_ADDRESSES | CP_LOCAL_ADDRESS | CP_STUN_SERVERS | CP_TURN_SERVERS;

std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> pieces;
    StringUtil::split(text, ",", &pieces);
    return pieces;
}

// The text after the first at sign; empty without one.
std::string domainOf(const std::string& userId)
{
    const std::size_t at = userId.find('@');
    return at == std::string::npos ? std::string() : userId.substr(at + 1);
}

} // namespace

StunManager::StunManager(Config* config)
    : config_(config),
      resolver_(std::make_unique<DnsResolver>(nullptr)),
      oldStunMode_(config->useOldStunMode())
{
}

StunManager::~StunManager()
{
    // The client goes first, then the look-ups while resolver_ still exists to take back their
    // queries.
    client_.reset();
    stunLookups_.clear();
    turnLookups_.clear();
    resolver_.reset();
    config_->removeListener(this);
}

void StunManager::start()
{
    VDC_TRACE(TGroup::STUN, TLevel::INFO, "start", "Start, isStarted = " + n2s(started_ ? 1 : 0));
    started_ = true;
    // The client must exist before the servers are read: if no entry needs a query,
    // readStunServers() reaches restartDiscovery() within this call, and without a client the
    // result would be dropped.
    client_.reset(new StunClient(this));
    // stop() leaves the registration in place, so a later start() must not add this listener a
    // second time.
    if (!listening_) {
        config_->addListener(this);
        listening_ = true;
    }
    readStunServers();
    readTurnServers();
}

void StunManager::stop()
{
    std::string text = "Stop, isStarted = " + n2s(started_ ? 1 : 0);
    if (client_)
        text += ", stun client at " + n2s(static_cast<const void*>(client_.get()));
    VDC_TRACE(TGroup::STUN, TLevel::INFO, "stop", text);
    started_ = false;
    // A stopped manager reads no servers: start() reads them in the mode set by then.
    modeSwitch_.cancel();
    refreshTimer_.reset();
    if (client_) {
        client_->stop();
        client_.reset();
    }
    // Cancelled look-ups stay in their lists until the next read replaces them, so
    // getTurnServers() still merges the TURN ones after a stop.
    for (const auto& lookup : stunLookups_)
        lookup->cancelQuery();
    for (const auto& lookup : turnLookups_)
        lookup->cancelQuery();
    VDC_TRACE(TGroup::STUN, TLevel::INFO, "stop", "Stopping stun client done");
}

void StunManager::onTimeout(const void*)
{
    // Probes again with the servers and user name the client already has; no configuration is read
    // and no name is resolved.
    if (client_)
        client_->discover();
}

unsigned int StunManager::getConfigParamMask()
{
    return CONFIG_MASK;
}

// ---- Queries --------------------------------------------------------------------------------

int StunManager::getDefaultStunPort() const
{
    // Follows a mode change at once, although the servers are re-read only on the next pass.
    return oldStunMode_ ? OLD_MODE_STUN_PORT : DEFAULT_STUN_PORT;
}

bool StunManager::isUdpSupported() const
{
    return client_ && client_->isUdpSupported();
}

UdpNatType StunManager::getUdpNatType() const
{
    return client_ ? client_->getUdpNatType() : Unknown;
}

std::string StunManager::getUdpNatTypeString() const
{
    return StunClient::getNatTypeString(getUdpNatType());
}

std::string StunManager::getPublicAddress() const
{
    return client_ ? client_->getPublicAddress() : "0.0.0.0";
}

bool StunManager::isPublicAddress(const std::string& address) const
{
    return address == getPublicAddress();
}

InetAddr StunManager::getActiveServerAddress() const
{
    return client_ ? StunUtils::mapToAceAddress(client_->getPrimaryServerAddress()) : InetAddr();
}

int StunManager::getRoundTripTimeToCurrentStunServer() const
{
    // Without a client the answer is a fixed 100, which a caller can't tell from a measured 100.
    return client_ ? client_->getRoundTripTimeToCurrentStunServer() : 100;
}

void StunManager::registerStunResultListener(StunResultListener* listener, bool keep, unsigned int timeoutMs)
{
    if (client_)
        client_->registerStunResultListener(listener, keep, timeoutMs);
}

void StunManager::removeStunResultListener(StunResultListener* listener)
{
    if (client_)
        client_->removeStunResultListener(listener);
}

void StunManager::registerUdpConnectivityListener(ConnectivityListener* listener, bool keep, unsigned int timeoutMs)
{
    if (client_)
        client_->registerUdpConnectivityListener(listener, keep, timeoutMs);
}

void StunManager::removeUdpConnectivityListener(ConnectivityListener* listener)
{
    if (client_)
        client_->removeUdpConnectivityListener(listener);
}

void StunManager::useOldStunMode(bool old)
{
    // Setting the mode already in use schedules nothing, so running discovery is not disturbed.
    if (old == oldStunMode_)
        return;
    oldStunMode_ = old;
    VDC_TRACE(TGroup::STUN, TLevel::INFO, "useOldStunMode",
              std::string("Changed stun mode to ") + (old ? "old" : "new") + ". Redo tests.");
    // The pass runs readStunServers(); the new mode reaches the client in restartDiscovery(),
    // where the user name is chosen again.
    modeSwitch_.schedule();
}

std::string StunManager::getStunServers() const
{
    const std::string configured = config_->getStunServers();
    // Stops at the tunnel servers, unlike serverText(): the result is empty even while discovery
    // uses the domain of the user id.
    return configured.empty() ? config_->getProxyServerAddresses() : configured;
}

std::string StunManager::serverText(const std::string& configured) const
{
    if (!configured.empty())
        return configured;
    const std::string tunnelServers = config_->getProxyServerAddresses();
    return tunnelServers.empty() ? domainOf(config_->getUserId()) : tunnelServers;
}

std::string StunManager::userNameForMode() const
{
    return oldStunMode_ ? config_->getOldStunUserName() : std::string();
}

// ---- STUN servers ---------------------------------------------------------------------------

void StunManager::readStunServers()
{
    // Kept as unsplit text because the change checks compare new configuration with what was last
    // put to use, fallbacks included.
    stunServerText_ = serverText(config_->getStunServers());
    VDC_TRACE(TGroup::STUN, TLevel::INFO, "readStunServers", "Using STUN servers " + stunServerText_);
    stunLookups_.clear();
    for (const std::string& piece : splitList(stunServerText_))
        stunLookups_.push_back(std::make_unique<StunDnsLookup>(*this, piece));
    // Queries start only after the whole list is built, so checkStunQueries() judges the full set
    // and not just the first entries.
    for (const auto& lookup : stunLookups_) {
        if (lookup->needsQuery())
            lookup->startQuery(*resolver_);
    }
    // Needed when no entry had to be queried, since no answer would then trigger the check. With
    // queries still open it returns at once.
    checkStunQueries();
}

void StunManager::checkStunQueries()
{
    // An empty list counts as nothing pending and goes on to the zero-server warning below.
    const bool pending =
        std::any_of(stunLookups_.begin(), stunLookups_.end(), [](const auto& lookup) { return lookup->pending(); });
    if (pending)
        return;
    const std::vector<InetAddr> merged = ServerLookup::merge(stunLookups_);
    // Also the look-up whose answer brought us here: it touches nothing after this call.
    stunLookups_.clear();
    std::vector<std::string> servers;
    for (const InetAddr& address : merged)
        servers.push_back(NetUtil::dumpAdr(address));
    // The client is left alone here: it keeps the servers it had before this read.
    if (servers.empty()) {
        VDC_TRACE(TGroup::STUN, TLevel::WARNING, "checkStunQueries",
                  "Got zero STUN servers! StunManager (and a lot of dependant stuff) disabled!");
        return;
    }
    if (client_)
        restartDiscovery(servers);
}

void StunManager::restartDiscovery(const std::vector<std::string>& servers)
{
    // The order matters: discover() takes no arguments, so servers and user name must be set
    // before it. The list must not be empty because the trace uses its front; checkStunQueries()
    // returns earlier in that case.
    client_->cancel();
    client_->setServers(std::list<std::string>(servers.begin(), servers.end()));
    client_->setUserName(userNameForMode());
    VDC_TRACE(TGroup::STUN, TLevel::INFO, "start",
              "Probing NAT type towards STUN server " + servers.front() + " and starting refreshtimer");
    client_->discover();
    startRefreshTimer();
}

void StunManager::startRefreshTimer()
{
    const unsigned int interval = config_->getStunConnectivityCheckInterval();
    // An interval of 0 creates no timer.
    if (interval == 0)
        return;
    // Assigning replaces an earlier timer, so repeated restarts don't pile up periodic probes.
    refreshTimer_ = std::make_unique<Timer>(this, static_cast<int>(interval), 0, Timer::PERIODIC);
    refreshTimer_->setTimerName("Stun network detection");
}

// ---- TURN servers ---------------------------------------------------------------------------

void StunManager::readTurnServers()
{
    // The old look-ups go before the new text is read, so addresses from the previous list are no
    // longer offered while new queries run.
    cleanTurnServers();
    const std::string text = serverText(config_->getTurnServers());
    VDC_TRACE(TGroup::STUN, TLevel::INFO, "readTurnServers", "Querying for TURN servers " + text);
    for (const std::string& piece : splitList(text))
        turnLookups_.push_back(std::make_unique<TurnServer>(piece));
    for (const auto& lookup : turnLookups_) {
        if (lookup->needsQuery())
            lookup->startQuery(*resolver_);
    }
}

std::vector<InetAddr> StunManager::getTurnServers()
{
    // Merged anew on each call from the look-ups as they stand. They are kept for that, whereas
    // the STUN look-ups are dropped once merged.
    return ServerLookup::merge(turnLookups_);
}

void StunManager::cleanTurnServers()
{
    turnLookups_.clear();
}

// ---- Configuration changes ------------------------------------------------------------------

void StunManager::onConfigChanged(unsigned int mask)
{
    // Every group in the mask counts: one announcement may carry several.
    bool refreshDue = false;
    // The flags collect what is due, so several groups in one mask still cause at most one TURN
    // read and one refresh.
    bool turnDue = false;
    if (mask & CP_STUN_SERVERS)
        refreshDue = stunServersChanged();
    if (mask & CP_TURN_SERVERS)
        turnDue = true;
    if (mask & CP_PROXY_SERVER_ADDRESSES) {
        // The call stands left of the || so that it runs, and traces the new servers, even when
        // refreshDue is already true.
        refreshDue = tunnelServersChanged() || refreshDue;
        // Tunnel servers matter for TURN only as the fallback for an empty TURN list.
        turnDue = turnDue || config_->getTurnServers().empty();
    }
    if (mask & CP_LOCAL_ADDRESS)
        VDC_TRACE(TGroup::STUN, TLevel::INFO, "onConfigChanged",
                  "Local address changed to " + config_->getLocalAddress() + ", refresh stun check.");
    if (turnDue)
        readTurnServers();
    if (refreshDue)
        refresh();
}

bool StunManager::stunServersChanged()
{
    const std::string configured = config_->getStunServers();
    VDC_TRACE(TGroup::STUN, TLevel::INFO, "onConfigChanged", "Got new list of STUN servers: " + configured);
    // Compared with the text in use, ignoring case: "A.example" against "a.example" is no change.
    // A list that was just emptied differs from a text in use, so the refresh moves on to the
    // fallbacks.
    return !StringUtil::equalsIgnoreCase(configured, stunServerText_);
}

bool StunManager::tunnelServersChanged()
{
    // A configured STUN list takes precedence, so new tunnel servers change nothing for discovery.
    if (!config_->getStunServers().empty())
        return false;
    const std::string tunnelServers = config_->getProxyServerAddresses();
    VDC_TRACE(TGroup::STUN, TLevel::INFO, "onConfigChanged", "Got new ZRV servers to use with STUN: " + tunnelServers);
    return !StringUtil::equalsIgnoreCase(stunServerText_, tunnelServers);
}

void StunManager::refresh()
{
    // While locked nothing is updated, not even stunServerText_, so a later announcement is still
    // compared with the servers really in use.
    if (config_->getClientLocked())
        return;
    // The configured mode replaces one set through useOldStunMode().
    oldStunMode_ = config_->useOldStunMode();
    if (client_)
        client_->setUserName(userNameForMode());
    // No periodic probe should start while the new names are being resolved. restartDiscovery()
    // sets a new timer, so without any servers it stays off.
    refreshTimer_.reset();
    // Copied for the trace, because readStunServers() overwrites the member.
    const std::string previous = stunServerText_;
    readStunServers();
    VDC_TRACE(TGroup::STUN, TLevel::MAIN, "onConfigChanged",
              "Changed list of stunservers to use from " + previous + " to " + stunServerText_ +
                  ", refreshing STUN network discovery.");
}
