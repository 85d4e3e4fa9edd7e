/*
 * Ties the control tunnel's life to its listener list: an entry is added before the tunnel opens,
 * and the tunnel is dropped when the list runs empty or when STUN reports working UDP with nobody
 * listening. Tunnels and notices may be let go from inside their own calls, so while the manager
 * runs they are closed or cancelled, moved to a retired list and deleted by sweep() on a later
 * reactor pass. Media tunnels and external connections belong to their users; the tables serve
 * lookup and closing.
 */
#include "tunnel/TunnelMgr.h"

#include "sdk/core/Config.h"
#include "sdk/core/SimpleMap.h"
#include "sdk/core/Subsystems.h"
#include "stun/StunClient.h"
#include "stun/StunManager.h"
#include "tunnel/ControlTunnelImpl.h"
#include "tunnel/ControlTunnelIsUp.h"
#include "tunnel/ExternalConnectionImpl.h"
#include "tunnel/LanUtil.h"
#include "tunnel/MediaTunnelImpl.h"
#include "tunnel/RegistrationImpl.h"
#include "tunnel/TunnelConfigListener.h"
#include "tunnel/TunnelRequestFailedCb.h"
#include "tunnel/base/TunnelConfig.h"
#include "util/NumberFormat.h"
#include "util/QoxAssert.h"
#include "util/TraceFunctor.h"

#include <algorithm>

const char* const TunnelMgr::CLASSNAME = "TunnelMgr";
const std::string TunnelMgr::VD_TNL_MGR_LINE = "\n" + std::string(138, '*') + "\n";

namespace {

constexpr int NOTICE_MS = 5;

} // namespace

TunnelMgr::TunnelMgr()
    : sweep_(
          nullptr, [this] { sweep(); }, "TunnelMgr.Sweep"),
      registrations_(std::make_unique<SimpleMap>(false)),
      requestFailed_(std::make_unique<TunnelRequestFailedCb>()),
      externalConnections_(std::make_unique<SimpleMap>(false))
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "TunnelMgr", "Create tunnel-mgr");
}

TunnelMgr::~TunnelMgr()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "~TunnelMgr", "Delete tunnel-mgr");
    closeRegistrations();
    // Notices were given a plain pointer to the control tunnel, so they go before it.
    notices_.clear();
    retiredNotices_.clear();
    controlTunnel_.reset();
    retiredTunnels_.clear();
    retiredMediaTunnels_.clear();
}

void TunnelMgr::start()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "start", "Start tunnel-mgr");
    if (Config* config = Subsystems::getConfig())
        LanUtil::enableLanCheck(config->getEnableLanCheck());
    LanUtil::bindLocalUdp();
    // A test-tunnel engine runs without a STUN manager.
    if (StunManager* stun = Subsystems::getStunMgr())
        stun->registerStunResultListener(this, true, 0);
    configListener_ = std::make_unique<TunnelConfigListener>();
}

void TunnelMgr::stop()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "stop", "Stop tunnel-mgr");
    // The outside triggers leave first, so that neither a STUN result nor a changed setting
    // reaches the manager while it takes things down.
    if (StunManager* stun = Subsystems::getStunMgr())
        stun->removeStunResultListener(this);
    if (configListener_ != nullptr) {
        configListener_->close();
        configListener_.reset();
    }
    cancelNotices();
    if (controlTunnel_ != nullptr) {
        controlTunnel_->close();
        controlTunnel_.reset();
    }
    closeMediaTunnels();
    closeRegistrations();
    closeExternalConnections();
    listeners_.clear();
    // The pass that cancelNotices() scheduled is called off and its work done right here, so
    // nothing retired outlives stop().
    sweep_.cancel();
    sweep();
    LanUtil::unbindLocalUdp();
}

ControlTunnel* TunnelMgr::getControlTunnel(ControlTunnelListener* listener)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "getControlTunnel", "Get control-tunnel at " + n2s(controlTunnel_.get()));
    if (listener == nullptr) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "getControlTunnel",
                  "ERROR: Input listener is NULL, nothing will work");
        return nullptr;
    }
    // Filed before the tunnel opens, so that a failure reported during open() finds this listener
    // too.
    listeners_.push_back(listener);
    if (controlTunnel_ == nullptr) {
        controlTunnel_ = std::make_unique<ControlTunnelImpl>();
        // The pointer is stored before this call, so a listener that leaves during it reaches the
        // tunnel through removeTunnelListener(). The tunnel then moves to the retired list and
        // stays alive until open() has returned.
        controlTunnel_->open();
    }
    // Opening may have failed at once, and a listener told so may have left already.
    if (controlTunnel_ == nullptr)
        return nullptr;
    if (controlTunnel_->isConnected()) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "getControlTunnel",
                  "Notify listener at " + n2s(listener) + " that tunnel is up");
        // Told later rather than here, so that the caller has the returned tunnel before its
        // listener is called.
        notifyLater(listener);
    } else {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "getControlTunnel", "Tunnel is not yet connected");
    }
    return controlTunnel_.get();
}

void TunnelMgr::notifyLater(ControlTunnelListener* listener)
{
    // The callback only schedules a sweep, which removes notices that are no longer pending.
    // Erasing the notice in the callback itself would destroy it while its own code still runs.
    notices_.push_back(
        std::make_unique<ControlTunnelIsUp>(NOTICE_MS, listener, controlTunnel_.get(), [this] { sweep_.schedule(); }));
}

void TunnelMgr::removeTunnelListener(ControlTunnelListener* listener)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "removeTunnelListener",
              "Remove tunnel-listener, controlTunnel at " + n2s(controlTunnel_.get()) + ", have " +
                  n2s(listeners_.size()) + " listeners");
    // Only the first match goes. With entries A, B, A, removing A leaves B, A and the tunnel
    // stays; two more removals empty the list and drop it.
    auto entry = std::find(listeners_.begin(), listeners_.end(), listener);
    if (entry != listeners_.end()) {
        listeners_.erase(entry);
        cancelNotice(listener);
    }
    // Checked even when the listener was not found, so a tunnel left without listeners is dropped
    // by such a call as well.
    if (listeners_.empty() && controlTunnel_ != nullptr)
        dropControlTunnel();
}

// One notice per list entry: the listener's latest pending one goes with the entry.
void TunnelMgr::cancelNotice(ControlTunnelListener* listener)
{
    auto notice = std::find_if(notices_.rbegin(), notices_.rend(),
                               [listener](const auto& n) { return n->listener() == listener && n->pending(); });
    if (notice == notices_.rend())
        return;
    (*notice)->cancel();
    // The move leaves a null element behind, which must be erased before sweep() or another search
    // calls pending() on it.
    retiredNotices_.push_back(std::move(*notice));
    // Turns the reverse iterator into a forward one for the same element, since base() alone
    // points one past it. For a match at index 2 of three, notice.base() is index 3 and
    // std::next(notice).base() is index 2.
    notices_.erase(std::next(notice).base());
    sweep_.schedule();
}

void TunnelMgr::cancelNotices()
{
    for (std::unique_ptr<ControlTunnelIsUp>& notice : notices_) {
        notice->cancel();
        retiredNotices_.push_back(std::move(notice));
    }
    notices_.clear();
    sweep_.schedule();
}

// Callers make sure that a tunnel exists. Moving it out leaves controlTunnel_ null, so
// hasControlTunnel() is false for it from then on and the next getControlTunnel() builds a new one
// without waiting for the sweep.
void TunnelMgr::dropControlTunnel()
{
    cancelNotices();
    controlTunnel_->close();
    retiredTunnels_.push_back(std::move(controlTunnel_));
    sweep_.schedule();
}

// From the reactor: no notice and no tunnel is inside one of its own calls now.
void TunnelMgr::sweep()
{
    retiredNotices_.clear();
    retiredTunnels_.clear();
    retiredMediaTunnels_.clear();
    // Notices that have fired stay in the list until this point; pending ones are kept.
    std::erase_if(notices_, [](const auto& notice) { return !notice->pending(); });
}

void TunnelMgr::closeRegistrations()
{
    // Each entry leaves the table before its close() runs, so the loop advances whether or not the
    // registration also tries to remove itself.
    while (registrations_->size() > 0)
        static_cast<RegistrationImpl*>(registrations_->remove(0))->close();
}

std::vector<ControlTunnelListener*> TunnelMgr::getTunnelListeners() const
{
    // A copy, so listeners may join or leave while a caller walks it; the copy can then still name
    // one that has left.
    return listeners_;
}

ControlTunnelInfo* TunnelMgr::getTunnelInfo()
{
    return controlTunnel_ != nullptr ? controlTunnel_->getTunnelInfo() : nullptr;
}

void TunnelMgr::reconnectControlTunnel()
{
    if (controlTunnel_ != nullptr) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "reconnectControlTunnel", "Reconnect tunnel");
        controlTunnel_->reconnect();
    } else {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "reconnectControlTunnel", "Have no tunnel to reconnect");
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "reconnectControlTunnel", "Probe stun again");
    // Asked for with or without a tunnel. The result comes back through stunResultObtained(),
    // which drops even a tunnel just reconnected if UDP works and nobody listens.
    if (StunManager* stun = Subsystems::getStunMgr())
        stun->registerStunResultListener(this, false, 0);
}

void TunnelMgr::stunResultObtained(UdpNatType type)
{
    const std::string name = StunClient::getNatTypeString(type);
    // Relies on the order of the UdpNatType values: those after UdpBlocked count as working UDP.
    // UdpBlocked itself and those before it lead to the trace below, which opens nothing, because
    // tunnels are opened by getControlTunnel().
    if (type > UdpBlocked) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "stunResultObtained",
                  VD_TNL_MGR_LINE + " UDP connected, no need to go tunneled, FW/NAT is " + name + VD_TNL_MGR_LINE);
        disableControlTunnel();
        return;
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "stunResultObtained",
              VD_TNL_MGR_LINE + " Not UDP connected, need to go tunneled, " + name + VD_TNL_MGR_LINE);
}

void TunnelMgr::disableControlTunnel()
{
    // Working UDP does not take the tunnel from listeners that still use it; it goes when the last
    // of them leaves.
    if (controlTunnel_ != nullptr && listeners_.empty()) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "disableControlTunnel", "Disable control-tunnel");
        dropControlTunnel();
        return;
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "disableControlTunnel",
              "Did not disable control-tunnel at " + n2s(controlTunnel_.get()) + ", have " + n2s(listeners_.size()) +
                  " listeners");
}

// ---- media tunnels ----

MediaTunnel* TunnelMgr::createMediaTunnel(std::string name, MediaTunnelListener* listener, std::string host, int port,
                                          int legId, int challenge, int bitRate, bool guaranteedTransport,
                                          bool enableCongestionControl)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "createMediaTunnel", "Create media-tunnel");
    auto filed = mediaTunnels_.find(legId);
    if (filed != mediaTunnels_.end()) {
        // The leg has one tunnel on the media engine's side; the old one must stop using it.
        filed->second->close();
        mediaTunnels_.erase(filed);
    }
    auto* tunnel =
        new MediaTunnelImpl(std::move(name), listener, std::move(host), port, legId, challenge, bitRate,
                            TunnelConfig::ifc()->getTcpNoDelay(), guaranteedTransport, enableCongestionControl);
    mediaTunnels_[legId] = tunnel;
    return tunnel;
}

void TunnelMgr::releaseMediaTunnel(MediaTunnel*& tunnel)
{
    if (tunnel == nullptr)
        return;
    const int legId = tunnel->getLegId();
    if (legId < 0)
        return;
    auto filed = mediaTunnels_.find(legId);
    // The pointer is compared because a later tunnel may have taken the entry. If leg 7 was
    // created twice, releasing the first tunnel finds the second one filed and leaves that entry
    // alone.
    if (filed != mediaTunnels_.end() && filed->second == tunnel)
        mediaTunnels_.erase(filed);
    // Its user may release it inside one of its reports: closed now, deleted on the next pass.
    tunnel->close();
    retiredMediaTunnels_.emplace_back(tunnel);
    // This clears the caller's own variable, so a second release through it stops at the null
    // check.
    tunnel = nullptr;
    sweep_.schedule();
}

MediaTunnel* TunnelMgr::getMediaTunnel(int legId)
{
    // A lookup with operator[] would file a null entry for an unknown leg, which
    // closeMediaTunnels() asserts against.
    auto filed = mediaTunnels_.find(legId);
    return filed != mediaTunnels_.end() ? filed->second : nullptr;
}

void TunnelMgr::removeMediaTunnel(int legId)
{
    // Removes whichever tunnel is filed under the id, without comparing pointers; an unknown id
    // changes nothing.
    mediaTunnels_.erase(legId);
}

// Closed, not deleted: their owners still release them.
void TunnelMgr::closeMediaTunnels()
{
    for (auto& [legId, tunnel] : mediaTunnels_) {
        QOX_ASSERT(tunnel != nullptr);
        tunnel->close();
    }
    // Owners can still call releaseMediaTunnel() afterwards: it finds no entry but closes the
    // tunnel again and retires it, so a tunnel's close() must bear being repeated.
    mediaTunnels_.clear();
}

ExternalConnection* TunnelMgr::createConnection(std::string host, int port, ExternalConnectionListener* listener)
{
    const int number = ExternalConnectionImpl::globalExternalConnectionImplCounter++;
    auto connection =
        std::make_unique<ExternalConnectionImpl>(std::move(host), port, listener, n2s(number), controlTunnel_.get());
    // On failure the unique_ptr deletes the connection and its number stays used up; on success
    // release() hands it to the caller, who must delete it.
    if (!connection->connect())
        return nullptr;
    return connection.release();
}

void TunnelMgr::closeExternalConnections()
{
    while (externalConnections_->size() > 0) {
        // Closed, not deleted: the connection's owner holds it and deletes it.
        static_cast<ExternalConnectionImpl*>(externalConnections_->remove(0))->close();
    }
}
