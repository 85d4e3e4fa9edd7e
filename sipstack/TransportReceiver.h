#pragma once

#include "net/InetAddr.h"
#include "sipstack/MethodTypes.h"
#include "sipstack/TransportType.h"

#include <memory>
#include <string>

namespace sipstack {

class SipMessage;
class Transport;

// Where a message came from.
struct TransportSource {
    TransportType type;
    // The sender's address and port; over TCP the connection's peer.
    InetAddr address;
    // The transport it came in on; answers may go back through it.
    Transport* transport;
};

// A message that did not go out: a TCP connect refused or timed out, a connection lost before
// the message was written, or a failed send.
struct TransportFailure {
    TransportType type;
    InetAddr destination;
    // The transaction id and CSeq method of the message, so that its transaction can fail;
    // empty and UNKNOWN for a keep-alive.
    std::string transactionId;
    MethodTypes method;
    // Readable cause, with the system's text where there is one.
    std::string reason;
};

// Receives what the transports read and the failures of their sends, on the reactor thread,
// never from inside a send. The receiver may send from inside a callback; it must not delete
// the transport there.
class TransportReceiver {
public:
    virtual ~TransportReceiver() = default;
    // One SIP message; a request's top Via already names its source (received, rport).
    virtual void onMessage(std::unique_ptr<SipMessage> message, const TransportSource& source) = 0;
    virtual void onFailure(const TransportFailure& failure) = 0;
    // Whether a live transaction sends to or answers the peer over TCP: its connection is not
    // closed for idleness meanwhile.
    [[nodiscard]] virtual bool connectionInUse(const InetAddr& peer) const = 0;
};

} // namespace sipstack
