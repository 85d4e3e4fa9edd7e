#pragma once

#include "net/InetAddr.h"
#include "stun/StunTransactionListener.h"

#include <memory>

class StunDetector;
class StunTransaction;
class UdpSocket;

// Opens the NAT pinhole from a relayed socket towards its relay with one STUN probe, resent on
// the STUN schedule. The probe goes through the socket's own sendTo, so it leaves with the
// pseudo address in its trailer; its outcome is of no interest.
class PinholeOpener : public StunTransactionListener {
public:
    PinholeOpener(UdpSocket* socket, bool isRtp, InetAddr relay);
    // Cancels the probe still resent.
    ~PinholeOpener() override;
    PinholeOpener(const PinholeOpener&) = delete;
    PinholeOpener& operator=(const PinholeOpener&) = delete;

    void probeFailed(StunFailureReason reason, const std::string& text) override;
    void probeSucceeded(const std::string& user, const InetAddr& mappedAddress) override;

    bool probing() const { return probe_ != nullptr; }

private:
    StunTransaction* probe_ = nullptr;
    std::unique_ptr<StunDetector> detector_;
};
