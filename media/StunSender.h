#pragma once

#include "media/UdpSender.h"
#include "net/InetAddr.h"
#include "stun/StunDetector.h"
#include "stun/StunTransactionListener.h"

#include <map>
#include <memory>
#include <set>
#include <string>

class RefreshBindingTask;
class StunClock;
class StunTransaction;

// The public socket's side of a STUN-style session: its relay towards the softphone and its
// STUN agent at once. STUN messages go to the agent (which answers the far end's checks from
// anyone whose credentials hold); everything else is media. It learns the socket's public
// address from the gathering probe (or is given the relay address), records every probe sent
// from the socket, and keeps the binding towards the chosen remote address alive with a
// RefreshBindingTask once a probe to that address is recorded. Owned by its session; destroying
// it ends the refresh and every outstanding probe. Engine thread only.
class StunSender : public UdpSender, public StunDetector, private StunTransactionListener {
public:
    static const char* const CLASSNAME;

    struct ProbeRec {
        std::string user;
        std::string password;
        unsigned priority = 0;
    };

    StunSender(StunnedRtpSession& session, UdpSocket* socket, UdpSocket* outSocket, bool isRtp,
               const std::string& stunServers, const std::string& iceUser, const std::string& icePassword,
               bool ownsSocket, StunClock& clock, int refreshPeriodMs);
    ~StunSender() override;

    // A datagram longer than 8 bytes, with the two top bits of its first byte clear and the
    // magic cookie where RFC 5389 puts it, is STUN; the rest is media.
    [[nodiscard]] static bool isStun(const char* data, int length);

    void onInput(char* data, int length, const InetAddr& from) override;
    void onError(std::string text, QoxIcmpError kind) override;
    void onClosed(std::string text) override;
    void stop() override;
    std::string toString() const override;

    // Records the probe under its destination, then sends it.
    StunTransaction* probe(StunTransactionListener* listener, const std::string& user, const std::string& password,
                           const InetAddr& to, unsigned int priority, bool useCandidate) override;
    // The gathering probe towards the STUN server.
    void probe(const InetAddr& address, const std::string& user, const std::string& password, unsigned priority);
    // Results of the gathering probe; the TURN session gives its relay address the same way.
    void probeSucceeded(const std::string& user, const InetAddr& mapped) override;
    void probeFailed(StunFailureReason reason, const std::string& text) override;

    // "0.0.0.0" until the public address is learned.
    const std::string& getPublicAddress();
    const InetAddr& publicAddress() const { return publicAddr_; }
    bool isDetected() const { return detected_; }
    bool isFailed() const { return failed_; }

    void addProbedAddressData(const std::string& user, const std::string& password, const InetAddr& address,
                              unsigned priority);
    // Keeps the binding towards this address: at once when a probe to it is recorded, else as
    // soon as one is.
    void startRefreshTask(const InetAddr& address);
    void setProbeAddress(const InetAddr& address) { startRefreshTask(address); }
    void stopRefreshTask();
    [[nodiscard]] bool refreshRunning() const { return refreshTask_ != nullptr; }
    const InetAddr& pendingRefreshAddress() const { return pendingRefreshAddr_; }
    const ProbeRec* getProbeRecord(const InetAddr& address) const;
    void cancelCurrentTransaction();
    // The socket is a relay of the tunnel service: a check sent to the pseudo address reaches
    // whoever the service pairs the leg with, and the answer comes named by that party's relay
    // address. The answer to such a check is taken as coming from where the check went.
    void answersComeThroughRelay(const InetAddr& pseudoAddress) { relayPseudoAddr_ = pseudoAddress; }

protected:
    // The far end reaches a socket bound to every address at the host's own address.
    std::string wildcardAddress() const override;

private:
    // Where an answer counts as coming from (see answersComeThroughRelay).
    InetAddr answerSource(const char* data, int length, const InetAddr& from);
    static constexpr size_t MAX_PSEUDO_CHECKS = 64;
    void gatheringDone();

    InetAddr publicAddr_;
    bool detected_ = false;
    bool failed_ = false;
    std::string publicAddrText_;
    StunTransaction* gatherTransaction_ = nullptr;
    std::unique_ptr<RefreshBindingTask> refreshTask_;
    std::map<InetAddr, ProbeRec> probes_;
    InetAddr pendingRefreshAddr_;
    InetAddr relayPseudoAddr_;
    // Transaction keys of the checks sent to the pseudo address, not yet answered.
    std::set<std::string> pseudoChecks_;
    StunClock& clock_;
    int refreshPeriodMs_;
};
