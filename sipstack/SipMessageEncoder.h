#pragma once

// Internal to the SIP stack layer: how a SipMessage is printed.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct osip_message;

namespace sipstack {

class SipMessage;

// Prints from the message's current structure, so every change shows.
class SipMessageEncoder {
public:
    explicit SipMessageEncoder(const SipMessage& message);

    // The wire text: head(), the real Content-Length, the empty line and the body.
    std::string encode() const;
    // The start line and the header lines before Content-Length, in a fixed order of the
    // structured headers followed by the text headers in their order.
    std::string head() const;
    // "SipReq: INVITE sip:bob@example.com tid=... cseq=1 INVITE from(wire)" and the like.
    std::string brief() const;

private:
    // Name and value of a text header, as oSIP holds them.
    using Field = std::pair<std::string_view, std::string_view>;

    void appendStartLine(std::string& out) const;
    // Max-Forwards, a text header, is printed among the structured ones.
    void appendStructuredHeaders(std::string& out, const std::vector<Field>& fields) const;
    void appendAllow(std::string& out) const;
    void appendTextHeaders(std::string& out, const std::vector<Field>& fields) const;
    std::vector<Field> textFields() const;

    const SipMessage& message_;
    const osip_message* raw_;
};

} // namespace sipstack
