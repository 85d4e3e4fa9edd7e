/*
 * Drives a relay from the first Allocate to its closing. Datagrams enter at recvData, which splits
 * TURN messages from raw relayed bytes; a TURN message is parsed, checked and handed to the
 * transaction that the current state waits for. Transactions report back through onSuccess and
 * onError, which move the state and tell the owner. Outgoing data takes relayTo, raw or framed.
 * Since the object deletes itself through release_, code that runs after a callback must reckon
 * with a kill() inside it.
 */
#include "stun/TurnClientSocket.h"

#include "stun/StunUtils.h"
#include "stun/TurnClientCredentials.h"
#include "stun/TurnClientSocketListener.h"
#include "util/NumberFormat.h"
#include "util/TraceFunctor.h"

#include <cstring>

namespace {
const char* const CLASSNAME = "TurnClientSocket";
using State = TurnClientSocket::e_RelayState;

// RELAY_FAILED and RELAY_CLOSING start no pair: from there the only thing left is the end of the
// object.
const std::initializer_list<std::pair<State, State>> ALLOWED_MOVES = {
    {State::RELAY_IDLE, State::RELAY_ALLOCATING},        {State::RELAY_IDLE, State::RELAY_FAILED},
    {State::RELAY_ALLOCATING, State::RELAY_ESTABLISHED}, {State::RELAY_ALLOCATING, State::RELAY_FAILED},
    {State::RELAY_ESTABLISHED, State::RELAY_FAILED},     {State::RELAY_ESTABLISHED, State::RELAY_CLOSING},
};

bool integrityMismatch(const ourstun::StunMessage& msg)
{
    return msg.hasMessageIntegrity &&
           std::memcmp(msg.messageIntegrity, msg.computedIntegrity, sizeof msg.messageIntegrity) != 0;
}
} // namespace

// A divisor of 0 becomes 1, because the transactions divide their waits by it.
TurnClientSocket::TurnClientSocket(TurnClientSocketListener* listener, const InetAddr& turnServer, int requestedPort,
                                   unsigned int timeDivisor)
    : listener_(listener),
      logId_(n2s(static_cast<const void*>(this))),
      turnServer_(turnServer),
      state_(RELAY_IDLE, stateName, ALLOWED_MOVES, TGroup::STUN, CLASSNAME, &logId_),
      requestedPort_(static_cast<std::uint16_t>(requestedPort)),
      timeDivisor_(timeDivisor > 0 ? timeDivisor : 1),
      allocate_(this, *this, requestedPort_, TurnClientTransactionInitialAllocate::managerWantsOldPortFormat()),
      refresh_(this, *this),
      setActiveDestination_(*this),
      close_(this, *this),
      received_(std::make_unique<ourstun::StunMessage>()),
      sendIndication_(std::make_unique<ourstun::StunMessage>()),
      sendBuffer_(new char[TurnClientTransaction::BUFFER_SIZE])
{
}

TurnClientSocket::~TurnClientSocket() = default;

const char* TurnClientSocket::stateName(e_RelayState s)
{
    static const char* const names[] = {"RELAY_IDLE", "RELAY_ALLOCATING", "RELAY_ESTABLISHED", "RELAY_FAILED",
                                        "RELAY_CLOSING"};
    // Indexed by the enum's value, so the names must keep the enum's order.
    return names[s];
}

void TurnClientSocket::setAlternateServer(const InetAddr& server)
{
    // From here on getServerAddress() yields the redirect target, and fromServer() refuses
    // datagrams of the first server.
    alternateServer_ = server;
    alternateSet_ = true;
}

bool TurnClientSocket::getRelay()
{
    if (!state_.is(RELAY_IDLE))
        return false;
    // start() arms its timer before it sends, so a failed send can leave the timer running.
    if (!allocate_.start()) {
        allocate_.stop(); // the owner fails the session on false: no retransmission behind its back
        return false;
    }
    return state_.moveTo(RELAY_ALLOCATING);
}

void TurnClientSocket::kill()
{
    // Cleared first, so that no outcome of the closing reaches an owner that has already let go.
    listener_ = nullptr;
    // Without an established allocation there is nothing to close on the server. A second kill()
    // during RELAY_CLOSING also lands here and ends the wait for the answer.
    if (!state_.is(RELAY_ESTABLISHED)) {
        release_.release();
        return;
    }
    state_.moveTo(RELAY_CLOSING);
    // A refresh sent now would ask the server to keep what the close is about to give up.
    refresh_.stop();
    setActiveDestination_.stop(); // nothing more to activate while the allocation closes
    // The close reuses the Allocate's request, so allocate_ must still hold it.
    if (!close_.start(allocate_))
        release_.release(); // the server lets the allocation run out
}

void TurnClientSocket::onSuccess()
{
    switch (state_.get()) {
    case RELAY_ALLOCATING:
        // The state moves before the owner hears of it: a kill() inside onRelayEstablished then
        // finds RELAY_ESTABLISHED and closes the allocation properly. The refresh is armed first
        // too, so the owner is not told of a relay that nothing would keep alive.
        state_.moveTo(RELAY_ESTABLISHED);
        if (refresh_.arm(allocate_))
            tellEstablished();
        else
            onError(STUN_SEND_FAILED);
        break;
    case RELAY_CLOSING:
        // The server has confirmed the close, and the object may go.
        release_.release();
        break;
    case RELAY_IDLE:
        onError(STUN_BAD_STATE);
        break;
    default:
        break;
    }
}

void TurnClientSocket::onError(StunFailureReason reason)
{
    VDC_TRACE(TGroup::STUN, TLevel::DEBUG, "onError", logId_,
              "state=" + n2s(int{state_.get()}) + " err=" + n2s(int{reason}));
    // A close that fails ends the object just like one that succeeds; there is no owner left to
    // tell.
    if (state_.is(RELAY_CLOSING)) {
        release_.release();
        return;
    }
    state_.moveTo(RELAY_FAILED);
    setActiveDestination_.stop(); // a failed relay activates nothing; its owner kills it
    // Stays the last step: the owner may kill() inside the call, and in RELAY_FAILED that releases
    // the object without a closing exchange.
    tellFailed(reason);
}

void TurnClientSocket::tellEstablished()
{
    if (listener_ != nullptr)
        listener_->onRelayEstablished();
}

void TurnClientSocket::tellFailed(StunFailureReason reason)
{
    if (listener_ != nullptr)
        listener_->onRelayFailed(reason);
}

void TurnClientSocket::recvData(char* data, unsigned int length, const InetAddr& from)
{
    if (!fromServer(from)) {
        VDC_TRACE(TGroup::STUN, TLevel::DEBUG, "recvData", logId_,
                  "Dropping datagram from " + from.get_host_addr_port() + ": not the TURN server");
        return;
    }
    // Raw bytes carry no peer address. They can be attributed only once the server has confirmed
    // the active destination; before that they are dropped.
    if (ourstun::stunIsTurnPacket(data, static_cast<int>(length)))
        recvTurnData(data, length, from);
    else if (activeDestinationConfirmed_)
        passData(data, length, activeDestination_);
}

void TurnClientSocket::recvTurnData(char* data, unsigned int length, const InetAddr&)
{
    ourstun::StunAtrString key;
    ourstun::StunMessage& msg = *received_;
    // The key is fetched for every message, so changed credentials count at once. The parser needs
    // it to work out the integrity value compared below.
    if (!TurnClientCredentials::key(key) ||
        !ourstun::stunParseMessage(data, length, msg, DEBUG_SHOW_TURN_MSG, key.value, key.length)) {
        VDC_TRACE(TGroup::STUN, TLevel::WARNING, "recvTurnData", logId_, "Failed to parse TURN message!");
        return;
    }
    if (integrityMismatch(msg)) {
        VDC_TRACE(TGroup::STUN, TLevel::WARNING, "recvTurnData", logId_, "Bad Message-Integrity in TURN message!");
        return;
    }
    switch (state_.get()) {
    case RELAY_ALLOCATING:
        allocate_.onServerReply(msg);
        break;
    case RELAY_IDLE:
        onError(STUN_BAD_STATE);
        break;
    case RELAY_CLOSING:
        close_.onServerReply(msg);
        break;
    case RELAY_ESTABLISHED:
        onEstablishedInput(msg);
        break;
    case RELAY_FAILED:
        break;
    }
}

void TurnClientSocket::onEstablishedInput(ourstun::StunMessage& msg)
{
    // Data indications come unasked and match no request, so they are sorted out by type before
    // any transaction sees the message.
    if (msg.header.type == ourstun::DataIndicationMsg && msg.hasRemoteAddress && msg.hasData) {
        onDataIndication(msg);
    } else if (msg.header.type == ourstun::SetActiveDestinationResponseMsg) {
        // Only the answer to our own request makes the destination active.
        if (setActiveDestination_.onServerReply(msg))
            activeDestinationConfirmed_ = true;
    } else if (refresh_.isRunning()) {
        // With its timer stopped the refresh expects no answer, and a stray one ends here.
        refresh_.onServerReply(msg);
    }
}

void TurnClientSocket::onDataIndication(ourstun::StunMessage& msg)
{
    const InetAddr peer = StunUtils::mapToAceAddress(msg.remoteAddress.address);
    // Tested before passData, which gets a writable pointer and may change the bytes. STUN packets
    // from a peer do not count as media, so they do not pick the active destination.
    const bool media = !ourstun::stunIsStunPacket(msg.data, msg.dataLength);
    passData(msg.data, msg.dataLength, peer);
    // The user may have killed the relay meanwhile.
    if (!state_.is(RELAY_ESTABLISHED) || firstDataSeen_ || !media)
        return;
    // Set before the request goes out and not reset here, so a later peer's media starts no second
    // request, even if this one fails.
    firstDataSeen_ = true;
    // Recorded already, but relayTo and recvData ignore it until activeDestinationConfirmed_ is
    // set.
    activeDestination_ = peer;
    setActiveDestination_.start(peer);
}

bool TurnClientSocket::relayTo(const char* data, int length, const InetAddr& to)
{
    // A negative length must go before the casts: -1 would become 4294967295 and pass straight to
    // sendData on the raw path.
    if (length < 0)
        return false;
    // The raw path needs no frame, so the limit below does not apply to it.
    if (activeDestinationConfirmed_ && to == activeDestination_)
        return sendData(data, static_cast<unsigned int>(length));
    // Bounds the copy into msg.data and keeps the length within the 16 bits of dataLength.
    if (static_cast<unsigned int>(length) > MAX_RELAYED_LENGTH)
        return false;
    ourstun::StunMessage& msg = *sendIndication_;
    // The record is reused for every datagram; the reset removes what the previous one left in it.
    msg = ourstun::StunMessage{};
    msg.header.type = ourstun::SendIndication;
    msg.header.transactionId = TurnClientTransaction::cookieOnlyId(); // Send indications share one id
    msg.hasRemoteAddress = true;
    msg.remoteAddress.address = StunUtils::mapToStunAddress(to);
    msg.hasData = true;
    msg.dataLength = static_cast<std::uint16_t>(length);
    std::memcpy(msg.data, data, static_cast<std::size_t>(length));
    const unsigned int encoded = ourstun::stunEncodeMessage(msg, sendBuffer_.get(), TurnClientTransaction::BUFFER_SIZE,
                                                            ourstun::StunAtrString{}, true, DEBUG_SHOW_TURN_MSG);
    // An encoded length of 0 means that the message did not encode, and nothing is sent.
    return encoded > 0 && sendData(sendBuffer_.get(), encoded);
}
