/*
 * Sends one signed request and repeats it until it is answered or its waits are used up. start()
 * encodes once into encoded_ and arms the timer; each expiry runs retransmit(), which sends the
 * stored bytes again or reports a failure. onServerReply() filters by transaction id and leaves
 * the meaning of the answer to the subclass, which also has to stop the timer. index_ is the place
 * in the schedule, shared by start() and retransmit().
 */
#include "stun/TurnClientTransaction.h"

#include "stun/StunUtils.h"
#include "stun/TurnClientCredentials.h"
#include "stun/TurnClientSocket.h"
#include "stun/TurnClientTransactionListener.h"
#include "util/DeferredRelease.h"
#include "util/TraceFunctor.h"

#include <cstring>

namespace {
const char* const CLASSNAME = "TurnClientTransaction";

// The magic cookie, then three random words, each low byte first.
ourstun::UInt128 freshTransactionId()
{
    ourstun::UInt128 id = TurnClientTransaction::cookieOnlyId();
    for (int word = 1; word < 4; ++word) {
        const unsigned int r = ourstun::stunRand();
        // For r = 0x11223344 in word 1, octets 4 to 7 become 44 33 22 11.
        for (int i = 0; i < 4; ++i)
            id.octet[4 * word + i] = static_cast<unsigned char>(r >> (8 * i));
    }
    return id;
}
} // namespace

// With divisor 1 the re-sends go out 500, 1300, 2100, 2900, 4500, 6100, 7700 and 9300 ms after the
// start. The ninth wait ends at 10900 ms, with no wait left, and the request is given up.
const TurnClientTransaction::Schedule TurnClientTransaction::LONG_SCHEDULE{
    {500, 800, 800, 800, 1600, 1600, 1600, 1600, 1600}, false};

ourstun::UInt128 TurnClientTransaction::cookieOnlyId()
{
    ourstun::UInt128 id;
    // Shifts of 24, 16, 8 and 0 put the cookie's high byte first on any host.
    for (int i = 0; i < 4; ++i)
        id.octet[i] = static_cast<unsigned char>(ourstun::MAGIC_COOKIE >> (24 - 8 * i));
    return id;
}

TurnClientTransaction::TurnClientTransaction(TurnClientTransactionListener* listener, TurnClientSocket& socket,
                                             Schedule schedule)
    : listener_(listener),
      socket_(socket),
      schedule_(std::move(schedule)),
      encoded_(new char[BUFFER_SIZE]),
      timer_(nullptr, this)
{
    request_.header.transactionId = freshTransactionId();
}

TurnClientTransaction::~TurnClientTransaction() = default;

unsigned int TurnClientTransaction::nextInterval()
{
    const std::vector<unsigned int>& waits = schedule_.waits;
    if (index_ < waits.size())
        return waits[index_++];
    // 0 stands for a spent schedule, so a wait of 0 in the list would read as the end. A repeating
    // schedule leaves index_ at the end and gives its last wait again.
    return schedule_.repeatsLast && !waits.empty() ? waits.back() : 0;
}

void TurnClientTransaction::armTimer(std::uint64_t ms)
{
    // Multiplying before dividing keeps fractions of a millisecond. 1600 ms with divisor 1 gives 1
    // s and 600000 us; 500 ms with divisor 10 gives 0 s and 50000 us.
    const std::uint64_t us = ms * 1000 / socket_.timeDivisor();
    timer_.start(TimeValue(static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)), Timer::ONCE, nullptr);
}

bool TurnClientTransaction::start()
{
    // Takes a step of the schedule even if the start fails further down; restartSchedule() brings
    // it back.
    const unsigned int interval = nextInterval();
    if (interval == 0)
        return false;
    ourstun::StunAtrString key;
    if (!TurnClientCredentials::key(key))
        return false;
    request_.hasUsername = true;
    request_.username = TurnClientCredentials::user();
    encodedLength_ = ourstun::stunEncodeMessage(request_, encoded_.get(), BUFFER_SIZE, key, true, DEBUG_SHOW_TURN_MSG);
    if (encodedLength_ == 0)
        return false;
    VDC_TRACE(TGroup::STUN, TLevel::INFO, "start", socket_.logId(),
              "Sending TURN message: " + StunUtils::toString(&request_));
    // A timer that already runs keeps its expiry. Arming comes before the send, so after a false
    // from sendData the caller has to call stop() if it wants no re-send.
    if (!timer_.isActive())
        armTimer(interval);
    return socket_.sendData(encoded_.get(), encodedLength_);
}

void TurnClientTransaction::onTimeout(const void*)
{
    DeferredRelease::Hold hold(socket_.deferredRelease()); // the listener may end the socket
    retransmit();
}

void TurnClientTransaction::retransmit()
{
    const unsigned int interval = nextInterval();
    // Cancelled before any report, so isRunning() is false by the time the listener reacts.
    timer_.cancel();
    if (interval == 0) {
        reportError(STUN_NO_ANSWER);
        return;
    }
    VDC_TRACE(TGroup::STUN, TLevel::INFO, "onTimeout", socket_.logId(),
              "Retransmit TURN message: " + StunUtils::toString(&request_));
    // A failed re-send ends the request at once; the remaining waits are not tried.
    if (!socket_.sendData(encoded_.get(), encodedLength_)) {
        VDC_TRACE(TGroup::STUN, TLevel::DEBUG, "onTimeout", socket_.logId(), "Cant send TURN msg");
        reportError(STUN_SEND_FAILED);
        return;
    }
    armTimer(interval);
}

bool TurnClientTransaction::answers(const ourstun::StunMessage& msg) const
{
    // Re-sends carry the same id, so an answer to any of them matches.
    return std::memcmp(msg.header.transactionId.octet, request_.header.transactionId.octet,
                       sizeof msg.header.transactionId.octet) == 0;
}

bool TurnClientTransaction::onServerReply(ourstun::StunMessage& msg)
{
    if (!answers(msg)) {
        VDC_TRACE(TGroup::STUN, TLevel::INFO, "onServerReply", socket_.logId(),
                  "Ignoring TURN message due invalid TID: " + StunUtils::toString(&request_));
        return false;
    }
    VDC_TRACE(TGroup::STUN, TLevel::INFO, "onServerReply", socket_.logId(),
              "Received TURN response from server: " + StunUtils::toString(&msg));
    // The handler may report to a listener that ends the socket and this object with it, so no
    // member is used afterwards.
    handleServerReply(msg);
    return true;
}

void TurnClientTransaction::reportSuccess()
{
    if (listener_ != nullptr)
        listener_->onSuccess();
}

void TurnClientTransaction::reportError(StunFailureReason reason)
{
    if (listener_ != nullptr)
        listener_->onError(reason);
}

void TurnClientTransaction::sendSameBytesAs(const TurnClientTransaction& other)
{
    // With the id taken over, answers() accepts replies to the other's request. Only the header of
    // request_ changes: the copied bytes go out through retransmit(), while start() would encode
    // request_ anew. Both buffers have BUFFER_SIZE bytes, so the copy fits.
    request_.header = other.request_.header;
    std::memcpy(encoded_.get(), other.encoded_.get(), other.encodedLength_);
    encodedLength_ = other.encodedLength_;
}
