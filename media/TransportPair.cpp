/*
 * Runs one connectivity check for a candidate pair and keeps its result in a table-driven state
 * machine. checkConnectivity() hands a probe to the detector, and the answer comes back through
 * probeSucceeded() or probeFailed(), possibly before probe() has returned. Both accept an answer
 * only while the pair is InProgress, so one that arrives after cancel() changes nothing. The
 * listener may delete the pair when it is told, so no member may be touched after that call.
 */
#include "media/TransportPair.h"

#include "media/CandidatePredicates.h"
#include "media/IceStateListener.h"
#include "stun/StunDetector.h"
#include "stun/StunTransaction.h"
#include "tunnel/TunneledUdpSocket.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

#include <algorithm>

const char* const TransportPair::CLASSNAME = "TransportPair";

namespace {

const char* const PSEUDO_HOST = "127.0.0.1";

} // namespace

// Only the address of id_ goes to the state machine here: id_ is the last member and is not yet
// built, so the machine must not read it while it is being constructed. Foundations ab and cd,
// both with component 1, give the id ab:1/cd:1.
TransportPair::TransportPair(IceStateListener* listener, StunDetector* detector, const std::string& localUfrag,
                             const std::string& remoteUfrag, const std::string& remotePassword,
                             const AlternateMediaAddress& local, const AlternateMediaAddress& remote, bool controlling,
                             bool nominated)
    : state_(local.component == 1 ? Waiting : Frozen, iceStateName,
             {{Frozen, Waiting},
              {Frozen, InProgress},
              {Waiting, InProgress},
              {InProgress, Waiting},
              {InProgress, Succeded},
              {InProgress, Failed},
              {Succeded, Failed},
              // A pair that enters the list already valid (learned from an answer).
              {Waiting, Succeded},
              {Frozen, Succeded},
              {Failed, Succeded}},
             TGroup::MEDIA_CTRL, CLASSNAME, &id_),
      detector_(detector),
      listener_(listener),
      local_(local),
      remote_(remote),
      controlling_(controlling),
      localUfrag_(localUfrag),
      remoteUfrag_(remoteUfrag),
      remotePassword_(remotePassword),
      nominated_(nominated),
      id_(local.foundation + ":" + std::to_string(local.component) + "/" + remote.foundation + ":" +
          std::to_string(remote.component))
{
}

TransportPair::~TransportPair()
{
    cancel();
}

InetAddr TransportPair::wireAddress(const AlternateMediaAddress& candidate)
{
    // The cast keeps the low 16 bits, so the port has to be within 0 to 65535.
    const auto port = static_cast<unsigned short>(candidate.port);
    if (TunneledUdpSocket::isPseudoAddress(candidate.address))
        return InetAddr(port, PSEUDO_HOST);
    return candidate.getInetAddress();
}

void TransportPair::checkConnectivity()
{
    const InetAddr destination = wireAddress(remote_);
    const std::string user = remoteUfrag_ + ":" + localUfrag_;
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "checkConnectivity", id_, "pair:\n " + dump());
    if (detector_ == nullptr) {
        // The table has no move from Waiting or Frozen to Failed, so the pair passes through
        // InProgress. The listener is not called: the caller reads the state afterwards.
        setIceState(InProgress);
        setIceState(Failed);
        return;
    }
    setIceState(InProgress);
    starting_ = true;
    StunTransaction* started =
        detector_->probe(this, user, remotePassword_, destination, local_.getPeerRflxPriority(), false);
    starting_ = false;
    // An outcome reported inside probe() has already moved the state on. The returned pointer is
    // then dropped, so cancel() never reaches for a finished transaction.
    if (state_.is(InProgress))
        transaction_ = started;
}

void TransportPair::cancel()
{
    if (transaction_ != nullptr) {
        StunTransaction* running = transaction_;
        // Cleared before the call, so whatever cancel() sets off finds no running check here.
        transaction_ = nullptr;
        running->cancel();
    }
    if (state_.is(InProgress))
        setIceState(Waiting);
}

bool TransportPair::tessarMismatch() const
{
    return local_.type == AlternateMediaAddress::TUNNEL && remote_.type != AlternateMediaAddress::TUNNEL &&
           remote_.type != AlternateMediaAddress::RELAY && TunneledUdpSocket::isPseudoAddress(mappedAddress_);
}

void TransportPair::probeSucceeded(const std::string&, const InetAddr& mapped)
{
    transaction_ = nullptr;
    if (!state_.is(InProgress))
        return; // withdrawn meanwhile
    setIceState(Succeded);
    // Stored before tessarMismatch(), which reads the member and not the argument.
    mappedAddress_ = mapped;
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "probeSucceeded", id_,
              "locAlt:" + local_.type + " remoteAlt:" + remote_.type + " isPseudoAddr(" + mapped.get_host_addr_port() +
                  ")=" + (TunneledUdpSocket::isPseudoAddress(mapped) ? "1" : "0"));
    if (tessarMismatch()) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "probeSucceeded", id_,
                  "invalidate not compatilble with tessar pair");
        setIceState(Failed);
    }
    if (starting_)
        return;
    listener_->iceStateChange(this, state_.get()); // may delete this
}

void TransportPair::probeFailed(StunFailureReason, const std::string&)
{
    transaction_ = nullptr;
    if (!state_.is(InProgress))
        return;
    setIceState(Failed);
    if (starting_)
        return;
    listener_->iceStateChange(this, Failed); // may delete this
}

uint64_t TransportPair::pairPriority() const
{
    const uint64_t controllingPriority = getControllingAlternate().priority;
    const uint64_t controlledPriority = getControlledAlternate().priority;
    // Controlling 200 and controlled 100 give 100 * 2^32 + 400 + 1; with the values swapped the
    // last term is 0. Both operands are widened to 64 bits first, or the shift would lose the
    // smaller priority.
    return (std::min(controllingPriority, controlledPriority) << 32) +
           2 * std::max(controllingPriority, controlledPriority) + (controllingPriority > controlledPriority ? 1 : 0);
}

std::string TransportPair::dump() const
{
    std::string line;
    printPair{line}(*this);
    return line;
}
