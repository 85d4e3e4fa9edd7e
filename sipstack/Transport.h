#pragma once

#include "net/InetAddr.h"
#include "sipstack/BaseException.h"
#include "sipstack/TransportOutgoing.h"
#include "sipstack/TransportType.h"
#include "util/NextPass.h"

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

class Reactor;

namespace sipstack {

class SipMessage;
class TransportReceiver;
struct TransportFailure;

// A bound SIP transport on the stack thread's reactor: reads messages for its receiver and
// sends messages to an address and port. Not thread-safe: every call comes from the reactor's
// thread.
class Transport {
public:
    // Binding failed; the text carries the system's reason.
    class Exception : public BaseException {
    public:
        using BaseException::BaseException;
    };

    // The longest message read or sent, head and body: a longer one is not SIP we take.
    static constexpr std::size_t MAX_MESSAGE_SIZE = 64 * 1024;

    virtual ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    TransportType type() const { return type_; }
    // The local address asked for (0.0.0.0 for any) with the port actually bound.
    const InetAddr& localAddress() const { return local_; }
    unsigned short port() const { return local_.hport(); }

    // Sends the message's wire text; one over MAX_MESSAGE_SIZE is not sent, and none goes to this
    // transport's own listening address, where it would come back to be sent again. A failure
    // reaches the receiver from a later reactor pass.
    void send(const SipMessage& message, const InetAddr& destination);
    // The same for bytes already encoded.
    void send(TransportOutgoing outgoing, const InetAddr& destination);
    // Sends the keep-alive's CRLF pair; over TCP only on a connection already open, never
    // opening one. False when nothing was handed on.
    virtual bool sendKeepAlive(const InetAddr& destination) = 0;

protected:
    Transport(TransportType type, Reactor& reactor, TransportReceiver& receiver);

    // A message within MAX_MESSAGE_SIZE.
    virtual void sendBytes(TransportOutgoing outgoing, const InetAddr& destination) = 0;

    Reactor& reactor() const { return reactor_; }
    const TransportReceiver& receiver() const { return receiver_; }
    void setLocalAddress(const InetAddr& bound) { local_ = bound; }
    // Hands one framed message to the receiver, a request with its source noted in the top Via
    // (and shown to noteRequest first), a response shown to noteResponse first. False when the
    // bytes are no SIP message.
    bool deliver(std::string_view text, const InetAddr& source);
    // A request read from the source, about to go up. Nothing to note by default.
    virtual void noteRequest(const SipMessage& request, const InetAddr& source);
    // A response read from the source, about to go up. Nothing to note by default.
    virtual void noteResponse(const SipMessage& response, const InetAddr& source);
    // A response just handed on towards the destination. Nothing to note by default.
    virtual void noteResponseSent(const SipMessage& response, const InetAddr& destination);
    // Queues the report for the next pass, so that no send reports from inside itself.
    void reportFailure(const TransportOutgoing& outgoing, const InetAddr& destination, const std::string& reason);
    // The same without a log line, for a failure logged once already.
    void queueFailure(const TransportOutgoing& outgoing, const InetAddr& destination, const std::string& reason);
    // Whether the destination is this transport's own listening address: its address and port,
    // or, bound to any address, its port on an address of this host.
    [[nodiscard]] bool isOwnAddress(const InetAddr& destination) const;
    // "what address:port: system text" for errno.
    static std::string systemError(const std::string& what, const InetAddr& address, int err);

private:
    void deliverFailures();
    // A message to itself is dropped: logged the first time, counted always; its client
    // transaction fails as when the send fails.
    void dropSendToSelf(const TransportOutgoing& outgoing, const InetAddr& destination);

    TransportType type_;
    Reactor& reactor_;
    TransportReceiver& receiver_;
    InetAddr local_;
    std::deque<TransportFailure> failures_;
    NextPass failureReport_;
    unsigned long sendsToSelf_ = 0;
};

} // namespace sipstack
