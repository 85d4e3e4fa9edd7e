#pragma once

#include <string>

namespace sipstack {
class SipMessage;
} // namespace sipstack

// Where a request came from as the stack read it: the address it arrived from (the top Via's
// received, else its sent-by host) and the port its answers go back to (rport, else the sent-by
// port). A softphone's requests share the flow its REGISTER came on; a stranger's need not, even
// when it writes a registered user into From.
struct SenderFlow {
    std::string host;
    int port = 0;

    // The request's flow; an empty host when it has no Via.
    static SenderFlow of(const sipstack::SipMessage& request);

    [[nodiscard]] bool isKnown() const { return !host.empty(); }
    bool operator==(const SenderFlow&) const = default;
    // "host:port", for log lines.
    std::string toString() const;
};
