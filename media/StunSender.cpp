/*
 * Runs STUN and media over one socket of a session. Incoming STUN packets go to the StunDetector
 * base and the rest is relayed. A gathering probe finds the public address and reports it to the
 * session once, and a refresh task can then repeat a recorded probe to keep a binding open. Probes
 * to any address are recorded in probes_, because the refresh needs their credentials and
 * priority.
 */
#include "media/StunSender.h"

#include "media/RefreshBindingTask.h"
#include "media/StunnedRtpSession.h"
#include "stun/StunTransaction.h"
#include "stun/stun.h"
#include "util/StringUtil.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const StunSender::CLASSNAME = "StunSender";

StunSender::StunSender(StunnedRtpSession& session, UdpSocket* socket, UdpSocket* outSocket, bool isRtp,
                       const std::string& stunServers, const std::string& iceUser, const std::string& icePassword,
                       bool ownsSocket, StunClock& clock, int refreshPeriodMs)
    : UdpSender(session, socket, outSocket, isRtp, ownsSocket, false),
      StunDetector(socket, stunServers, iceUser, icePassword),
      clock_(clock),
      refreshPeriodMs_(refreshPeriodMs)
{
    useClock(clock);
}

StunSender::~StunSender()
{
    // Before the agent closes: its close would report our own probes to a half-destroyed sender.
    stopRefreshTask();
    cancelCurrentTransaction();
}

// The top two bits of a STUN packet's first byte are zero. RTP version 2 starts with 0x80 or
// above, so 0x80 & 0xc0 is 0x80 and the packet is relayed. The length test comes first because it
// guards the read of data[0].
bool StunSender::isStun(const char* data, int length)
{
    return length > 8 && (static_cast<unsigned char>(data[0]) & 0xc0u) == 0 && ourstun::stunIsStunPacket(data, length);
}

void StunSender::onInput(char* data, int length, const InetAddr& from)
{
    if (isStun(data, length))
        StunDetector::onInput(data, length, answerSource(data, length, from));
    else
        relay(data, length, from);
}

// Answers to checks sent to relayPseudoAddr_ are presented as coming from that address, whatever
// their real source. They are recognised by the 16 bytes from offset 4, so at least 20 bytes are
// needed.
InetAddr StunSender::answerSource(const char* data, int length, const InetAddr& from)
{
    constexpr int ID_AT = 4;
    constexpr int ID_BYTES = 16;
    if (pseudoChecks_.empty() || length < ID_AT + ID_BYTES)
        return from;
    // Binding success (0x0101) or error (0x0111) answers only: requests keep their source.
    if (data[0] != 0x01 || (data[1] != 0x01 && data[1] != 0x11))
        return from;
    const auto check =
        pseudoChecks_.find(StringUtil::toHexString(reinterpret_cast<const unsigned char*>(data + ID_AT), ID_BYTES));
    if (check == pseudoChecks_.end())
        return from;
    // An id counts once: a repeated answer keeps its real source.
    pseudoChecks_.erase(check);
    return relayPseudoAddr_;
}

// Until the public address is detected, errors and closes belong to the detector; afterwards the
// session hears of them. The refresh ends in both cases.
void StunSender::onError(std::string text, QoxIcmpError kind)
{
    stopRefreshTask();
    if (detected_)
        session().udpError(this, text);
    else
        StunDetector::onError(text, kind);
}

void StunSender::onClosed(std::string text)
{
    stopRefreshTask();
    if (detected_)
        session().udpClosed(this, text);
    else
        StunDetector::onClosed(text);
}

// The refresh task goes first, so no new period can start a check while the others are being
// withdrawn.
void StunSender::stop()
{
    stopRefreshTask();
    cancelCurrentTransaction();
    // The agent's close would report the checks still running to listeners that let go.
    cancelAll();
    UdpSender::stop();
}

std::string StunSender::toString() const
{
    return std::string(CLASSNAME) + sideName();
}

StunTransaction* StunSender::probe(StunTransactionListener* listener, const std::string& user,
                                   const std::string& password, const InetAddr& to, unsigned int priority,
                                   bool useCandidate)
{
    // Recorded before sending, so a refresh waiting for this address starts even if the probe
    // answers null.
    addProbedAddressData(user, password, to, priority);
    StunTransaction* sent = StunDetector::probe(listener, user, password, to, priority, useCandidate);
    if (sent != nullptr && relayPseudoAddr_.hport() != 0 && to == relayPseudoAddr_) {
        // Unanswered ones are forgotten in time: a check gives up after its last resend.
        if (pseudoChecks_.size() >= MAX_PSEUDO_CHECKS)
            pseudoChecks_.erase(pseudoChecks_.begin());
        // The key must have the same hex form that answerSource builds from the packet, or the
        // answer is not matched.
        pseudoChecks_.insert(sent->key());
    }
    return sent;
}

// Starts the gathering and replaces one still running. It calls the detector's probe directly, so
// the relay pseudo address is not considered here.
void StunSender::probe(const InetAddr& address, const std::string& user, const std::string& password, unsigned priority)
{
    addProbedAddressData(user, password, address, priority);
    cancelCurrentTransaction();
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "probe", toString(),
              "Gathering the public address of " + toString() + " from " + address.get_host_addr_port());
    // A probe that cannot even be encoded has reported its failure already and answers null.
    gatherTransaction_ = StunDetector::probe(this, user, password, address, priority, false);
}

void StunSender::probeSucceeded(const std::string&, const InetAddr& mapped)
{
    gatherTransaction_ = nullptr;
    if (detected_)
        return;
    // The result is stored before the session is told, so it can read the address from within
    // stunDetected. Later successes and failures are dropped by the detected_ test.
    detected_ = true;
    publicAddr_ = mapped;
    publicAddrText_ = mapped.get_host_addr();
    session().stunDetected(this);
}

void StunSender::probeFailed(StunFailureReason reason, const std::string& text)
{
    gatherTransaction_ = nullptr;
    if (detected_)
        return;
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "probeFailed", toString(),
              "STUN probing failed for " + toString() + ": " + text);
    failed_ = true;
    session().stunFailed(this, reason, text);
}

std::string StunSender::wildcardAddress() const
{
    return session().hostAddress();
}

// The text is made on first use and then kept, so code that changes publicAddr_ must set the text
// too, as probeSucceeded does.
const std::string& StunSender::getPublicAddress()
{
    if (publicAddrText_.empty())
        publicAddrText_ = publicAddr_.get_host_addr();
    return publicAddrText_;
}

void StunSender::addProbedAddressData(const std::string& user, const std::string& password, const InetAddr& address,
                                      unsigned priority)
{
    // A new probe to a known address overwrites its credentials and priority.
    probes_[address] = ProbeRec{user, password, priority};
    // Pass address here and not pendingRefreshAddr_: startRefreshTask takes a reference and clears
    // that member before using it.
    if (pendingRefreshAddr_.hport() != 0 && address == pendingRefreshAddr_)
        startRefreshTask(address);
}

// Replaces any running refresh, so a sender has one at most. If the address was not probed yet, it
// is remembered and addProbedAddressData starts the task at the first probe to it. The task copies
// the credentials, so later changes to the record do not reach it.
void StunSender::startRefreshTask(const InetAddr& address)
{
    stopRefreshTask();
    const auto record = probes_.find(address);
    if (record == probes_.end()) {
        pendingRefreshAddr_ = address;
        return;
    }
    refreshTask_ = std::make_unique<RefreshBindingTask>(*this, record->second.user, record->second.password, address,
                                                        record->second.priority, clock_, refreshPeriodMs_);
}

// Also forgets a waiting address; otherwise a later probe could start a refresh that was already
// stopped.
void StunSender::stopRefreshTask()
{
    refreshTask_.reset();
    pendingRefreshAddr_ = InetAddr();
}

// Null for an address not probed. The pointer leads into probes_, so a later probe to that address
// changes what it shows.
const StunSender::ProbeRec* StunSender::getProbeRecord(const InetAddr& address) const
{
    const auto record = probes_.find(address);
    return record != probes_.end() ? &record->second : nullptr;
}

void StunSender::cancelCurrentTransaction()
{
    if (gatherTransaction_ == nullptr)
        return;
    StunTransaction* outstanding = gatherTransaction_;
    // Cleared first, so a report arriving during the cancel finds no gathering outstanding.
    gatherTransaction_ = nullptr;
    outstanding->cancel();
}
