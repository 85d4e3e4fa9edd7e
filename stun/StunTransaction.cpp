/*
 * Sends a Binding Request through the agent, repeats it at growing intervals and reports one
 * outcome to the listener. The owner calls sendRequest() once; after that the time-out handler
 * calls it for each resend. An answer, the last time-out, an encoding failure or the closing agent
 * all end in finish(), while cancel() ends the probe silently. Both paths hand the object to
 * release_ for deletion, so callers must drop their pointer.
 */
#include "stun/StunTransaction.h"

#include "stun/StunDetector.h"
#include "stun/StunText.h"
#include "stun/StunTransactionListener.h"
#include "stun/StunUtils.h"
#include "stun/stun.h"
#include "util/StringUtil.h"
#include "util/TraceFunctor.h"

namespace {
const char* const CLASSNAME = "StunTransaction";
constexpr unsigned int REQUEST_BUFFER = 1024;
constexpr const char* TIMER_NAME = "StunDetectorTransaction";
const std::string NO_MAPPED_ADDRESS = "Neither Xor-Mapped address nor Mapped address in STUN response??";
using State = StunTransaction::State;

// IDLE to FINISHED also covers a cancel() or a closing agent before the first send. Nothing leads
// out of FINISHED.
const std::initializer_list<std::pair<State, State>> ALLOWED_MOVES = {
    {State::IDLE, State::WAITING},
    {State::IDLE, State::FINISHED}, // the request could not be encoded
    {State::WAITING, State::FINISHED},
};
} // namespace

// The state machine gets the address of key_, which is still empty here and is filled by
// buildRequest().
StunTransaction::StunTransaction(StunTransactionListener* listener, StunDetector* detector, const std::string& user,
                                 const std::string& password, const InetAddr& destination, unsigned int priority,
                                 bool useCandidate)
    : listener_(listener),
      detector_(detector),
      user_(user),
      password_(password),
      destination_(destination),
      priority_(priority),
      useCandidate_(useCandidate),
      state_(IDLE, stateName, ALLOWED_MOVES, TGroup::STUN, CLASSNAME, &key_)
{
}

const char* StunTransaction::stateName(State s)
{
    // Indexed by the enum value, so the order must match State.
    static const char* const names[] = {"IDLE", "WAITING", "FINISHED"};
    return names[s];
}

StunTransaction::~StunTransaction() = default;

std::string StunTransaction::keyOf(const ourstun::UInt128& id)
{
    return StringUtil::toHexString(id.octet, sizeof id.octet);
}

void StunTransaction::buildRequest()
{
    request_ = std::make_unique<ourstun::StunMessage>();
    ourstun::stunBuildReqSimple(request_.get(), StunText::of(user_), false, false);
    request_->hasChangeRequest = false;
    // Priority 0 means the attribute is left out, not sent as zero.
    if (priority_ != 0) {
        request_->hasPriority = true;
        request_->priority = priority_;
    }
    request_->hasUseCandidate = useCandidate_;
    key_ = keyOf(request_->header.transactionId);
}

bool StunTransaction::sendRequest()
{
    // Built once: each resend carries the same transaction id, so an answer to an earlier send
    // still matches.
    if (!request_)
        buildRequest();
    char buffer[REQUEST_BUFFER];
    const unsigned int length =
        ourstun::stunEncodeMessage(*request_, buffer, sizeof buffer, StunText::of(password_), true, false);
    if (length < 1) {
        VDC_TRACE(TGroup::STUN, TLevel::SEVERE, "sendRequest",
                  "Encoding failed, request not sent: " + StunUtils::toString(request_.get()));
        // finish() gives the object up, so nothing after it may touch a member.
        finish([](StunTransactionListener& l) {
            l.probeFailed(static_cast<StunFailureReason>(400), "Failed encoding request!");
        });
        return false;
    }
    detector_->sendTo(buffer, static_cast<int>(length), destination_);
    state_.moveTo(WAITING);
    // The index stays within 0 to 8, because onTimeout() stops resending when sendCount_ reaches
    // SENDS.
    wait_ = detector_->clock().startWait(*this, RETRANSMIT_WAITS_MS[sendCount_], TIMER_NAME);
    return true;
}

void StunTransaction::onTimeout(const void*)
{
    wait_.reset();
    // There are nine sends: the first at 0 ms, resends at 100, 300, 700, 1500, 3100, 4700, 6300
    // and 7900 ms. The ninth time-out, at 9500 ms, makes sendCount_ 9 and gives up.
    if (++sendCount_ < SENDS) {
        sendRequest();
        return;
    }
    finish([](StunTransactionListener& l) { l.probeFailed(STUN_NO_ANSWER, "No response to request."); });
}

void StunTransaction::responseReceived(const ourstun::StunMessage& response)
{
    if (response.header.type == ourstun::BindErrorResponseMsg)
        reportErrorResponse(response);
    else
        reportSuccess(response);
}

void StunTransaction::reportSuccess(const ourstun::StunMessage& response)
{
    InetAddr mapped;
    // The masked address is preferred, since a NAT that rewrites addresses inside packets may have
    // altered the plain one.
    if (response.hasXorMappedAddress) {
        mapped = StunUtils::mapToAceAddress(StunUtils::decodeXorMappedAddress(response.xorMappedAddress.address));
    } else if (response.hasMappedAddress) {
        mapped = StunUtils::mapToAceAddress(response.mappedAddress.address);
    } else {
        VDC_TRACE(TGroup::STUN, TLevel::WARNING, "responseReceived", NO_MAPPED_ADDRESS);
        finish(
            [](StunTransactionListener& l) { l.probeFailed(static_cast<StunFailureReason>(500), NO_MAPPED_ADDRESS); });
        return;
    }
    finish([this, mapped](StunTransactionListener& l) { l.probeSucceeded(user_, mapped); });
}

void StunTransaction::reportErrorResponse(const ourstun::StunMessage& response)
{
    if (!response.hasErrorCode) {
        VDC_TRACE(TGroup::STUN, TLevel::WARNING, "responseReceived",
                  "Error-response without error code on my request!");
        finish([](StunTransactionListener& l) {
            l.probeFailed(STUN_UNEXPECTED_REPLY, "Error response without error code");
        });
        return;
    }
    // Class 4 with number 37 becomes 437.
    const int code = response.errorCode.errorClass * 100 + response.errorCode.number;
    // The padding is counted in the attribute's length and is no part of the reason.
    const std::string reason =
        StringUtil::ttrim(std::string(response.errorCode.reason, response.errorCode.reasonLength), " ");
    VDC_TRACE(TGroup::STUN, TLevel::WARNING, "responseReceived",
              "Error-response (" + n2s(code) + " (" + StringUtil::toPrintString(reason.data(), reason.size()) +
                  ") on my request!");
    finish([code, reason](StunTransactionListener& l) { l.probeFailed(static_cast<StunFailureReason>(code), reason); });
}

void StunTransaction::cancel()
{
    // finish() sets FINISHED before it calls the listener, so a cancel() from inside that call
    // ends here and doesn't release twice.
    if (state_.is(FINISHED))
        return;
    stopAndRemoveFromDetector();
    state_.moveTo(FINISHED);
    release_.release();
}

void StunTransaction::detectorClosed()
{
    // Cleared first, so that finish() doesn't ask the closing agent to remove an entry it has
    // already dropped.
    detector_ = nullptr;
    finish([](StunTransactionListener& l) {
        l.probeFailed(static_cast<StunFailureReason>(0), "Dtor called while in active state");
    });
}

bool StunTransaction::integrityHolds(const char* data, int length) const
{
    // The length is tested before the cast, which would turn a negative value into a huge one.
    return length > 0 && ourstun::verifyIntegrity(data, static_cast<unsigned int>(length), password_.data(),
                                                  static_cast<int>(password_.size()));
}

void StunTransaction::stopAndRemoveFromDetector()
{
    wait_.reset();
    if (detector_ != nullptr)
        detector_->removeTransaction(this);
    detector_ = nullptr;
}

void StunTransaction::finish(const std::function<void(StunTransactionListener&)>& report)
{
    // The hold keeps the object alive through the report, whose callback may read members such as
    // user_. The agent is left before the report because the listener may delete it there.
    DeferredRelease::Hold hold(release_);
    stopAndRemoveFromDetector();
    state_.moveTo(FINISHED);
    report(*listener_);
    release_.release();
}
