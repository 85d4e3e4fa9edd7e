/*
 * Holds the part of sending and receiving that is common to the transports. An outgoing message
 * passes a size check and an own-address check before the subclass's sendBytes gets it; incoming
 * text is parsed in deliver, shown to a note hook and passed to the receiver. Failures found here
 * collect in failures_, and failureReport_ runs deliverFailures to hand them over outside the send
 * that caused them.
 */
#include "sipstack/Transport.h"

#include "net/NetUtil.h"
#include "sipstack/Log.h"
#include "sipstack/SipMessage.h"
#include "sipstack/TransportReceiver.h"

#include <memory>
#include <system_error>
#include <utility>

namespace sipstack {

Transport::Transport(TransportType type, Reactor& reactor, TransportReceiver& receiver)
    : type_(type),
      reactor_(reactor),
      receiver_(receiver),
      failureReport_(
          &reactor, [this] { deliverFailures(); }, "transport failures")
{
}

Transport::~Transport() = default;

void Transport::send(const SipMessage& message, const InetAddr& destination)
{
    // The id and method travel with the bytes because a failure report is built from them, without
    // the message; status 0 stands for a request.
    send(TransportOutgoing{message.encode(), message.getTransactionId(), message.method(),
                           message.isResponse() ? message.statusCode() : 0},
         destination);
    if (message.isResponse()) {
        noteResponseSent(message, destination);
    }
}

void Transport::send(TransportOutgoing outgoing, const InetAddr& destination)
{
    // The limit itself still goes out: 65536 bytes are sent, 65537 are reported as a failure.
    if (outgoing.bytes.size() > MAX_MESSAGE_SIZE) {
        reportFailure(outgoing, destination,
                      "Not sending a message of " + std::to_string(outgoing.bytes.size()) + " bytes to " +
                          destination.get_host_addr_port());
        return;
    }
    if (isOwnAddress(destination)) {
        dropSendToSelf(outgoing, destination);
        return;
    }
    sendBytes(std::move(outgoing), destination);
}

bool Transport::isOwnAddress(const InetAddr& destination) const
{
    // Another port settles it before any address is compared.
    if (destination.hport() != local_.hport()) {
        return false;
    }
    if (local_.haddr() != INADDR_ANY) {
        return destination.haddr() == local_.haddr();
    }
    constexpr unsigned loopbackNet = 127;
    if (destination.haddr() == INADDR_ANY || (destination.haddr() >> 24) == loopbackNet) {
        return true;
    }
    InetAddr candidate = destination;
    return NetUtil::isLocalAddress(candidate);
}

// A response whose Via names this address (its received and rport, which a stranger can write)
// would otherwise come back here and be sent again, for ever.
void Transport::dropSendToSelf(const TransportOutgoing& outgoing, const InetAddr& destination)
{
    if (sendsToSelf_++ == 0) {
        SIPSTACK_LOG(LogLevel::Warning, "TRANSPORT",
                     std::string(transportName(type_)) + ": Not sending a message to this transport's own address " +
                         destination.get_host_addr_port() + " (" + getMethodName(outgoing.method) +
                         "); such messages are dropped from now on without a word");
    }
    // Not reportFailure, which would log each drop; the client transaction still learns of it.
    queueFailure(outgoing, destination, "own listening address");
}

bool Transport::deliver(std::string_view text, const InetAddr& source)
{
    std::unique_ptr<SipMessage> message = SipMessage::make(text, true);
    if (!message) {
        return false;
    }
    if (message->isRequest()) {
        try {
            message->recordSourceInTopVia(source.get_host_addr(), source.hport());
        } catch (const BaseException& e) {
            SIPSTACK_LOG(LogLevel::Warning, "TRANSPORT",
                         std::string(transportName(type_)) + ": Dropping request without a readable Via from " +
                             source.get_host_addr_port() + ": " + e.getMessage());
            // True all the same: the text did parse, and false would tell the caller it was no SIP
            // message.
            return true;
        }
        // The hook runs after the source is recorded, so it sees the completed Via, and before the
        // message is moved to the receiver.
        noteRequest(*message, source);
    } else {
        noteResponse(*message, source);
    }
    receiver_.onMessage(std::move(message), TransportSource{type_, source, this});
    return true;
}

void Transport::noteRequest(const SipMessage&, const InetAddr&) {}

void Transport::noteResponse(const SipMessage&, const InetAddr&) {}

void Transport::noteResponseSent(const SipMessage&, const InetAddr&) {}

void Transport::reportFailure(const TransportOutgoing& outgoing, const InetAddr& destination, const std::string& reason)
{
    SIPSTACK_LOG(LogLevel::Warning, "TRANSPORT", std::string(transportName(type_)) + ": " + reason);
    queueFailure(outgoing, destination, reason);
}

void Transport::queueFailure(const TransportOutgoing& outgoing, const InetAddr& destination, const std::string& reason)
{
    failures_.push_back(TransportFailure{type_, destination, outgoing.transactionId, outgoing.method, reason});
    failureReport_.schedule();
}

void Transport::deliverFailures()
{
    // Each failure is taken off the queue before the call, so onFailure may cause further sends; a
    // failure they queue meanwhile is handed over by this same loop.
    while (!failures_.empty()) {
        const TransportFailure failure = std::move(failures_.front());
        failures_.pop_front();
        receiver_.onFailure(failure);
    }
}

std::string Transport::systemError(const std::string& what, const InetAddr& address, int err)
{
    // The error number comes as an argument because the string building here could change errno.
    return what + " " + address.get_host_addr_port() + ": " + std::generic_category().message(err);
}

} // namespace sipstack
