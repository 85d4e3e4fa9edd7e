/*
 * Sends one STUN probe through a relayed socket as soon as the object is made. The pointer to the
 * transaction is held only while an outcome is open: either callback clears it, and the destructor
 * cancels what is left.
 */
#include "tunnel/PinholeOpener.h"

#include "sdk/core/Config.h"
#include "sdk/core/Subsystems.h"
#include "stun/StunDetector.h"
#include "stun/StunTransaction.h"
#include "tunnel/TunneledUdpSocket.h"

namespace {

// The relay's own account of pinhole probes; the configuration's default without an engine.
std::string pinholeUser()
{
    const Config* config = Subsystems::getConfig();
    return config != nullptr ? config->getPinholeUserName() : Config::defaultText("pinholeUserName");
}

std::string pinholePassword()
{
    const Config* config = Subsystems::getConfig();
    return config != nullptr ? config->getPinholePassword() : Config::defaultText("pinholePassword");
}

} // namespace

PinholeOpener::PinholeOpener(UdpSocket* socket, bool isRtp, InetAddr relay)
    : detector_(std::make_unique<StunDetector>(socket, relay))
{
    // The probe is addressed to the pseudo address for RTP or RTCP; the relay's real address goes
    // only to the detector.
    const InetAddr to = TunneledUdpSocket::pseudoAddress(isRtp);
    probe_ = detector_->probe(this, pinholeUser(), pinholePassword(), to, 0, false);
}

PinholeOpener::~PinholeOpener()
{
    // Null once an outcome was reported: a finished transaction must not be cancelled.
    if (probe_ != nullptr)
        probe_->cancel();
}

void PinholeOpener::probeFailed(StunFailureReason, const std::string&)
{
    probe_ = nullptr;
}

void PinholeOpener::probeSucceeded(const std::string&, const InetAddr&)
{
    probe_ = nullptr;
}
