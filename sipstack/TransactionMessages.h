#pragma once

// Internal to the SIP stack layer: SipMessage to oSIP's message structure and back.

#include <memory>

struct osip_message;

namespace sipstack {

class SipMessage;

class TransactionMessages {
public:
    // A copy of the message's headers for oSIP to own; oSIP never sees the body.
    static osip_message* cloneRaw(const SipMessage& message);
    // What oSIP's non-INVITE transactions read of their request or answer, for oSIP to own: the
    // start line, the top Via, From, To, Call-ID and CSeq. A fraction of a whole copy to make and
    // to free; the layer keeps the whole message where it sends or passes it up.
    static osip_message* skeletonRaw(const SipMessage& message);
    // The message's own headers for oSIP to own, the message given up (no copy).
    static osip_message* releaseRaw(std::unique_ptr<SipMessage> message);
    // A message made from a structure oSIP built (the ACK of a failure), without body.
    static std::unique_ptr<SipMessage> fromRaw(const osip_message* raw);
};

} // namespace sipstack
