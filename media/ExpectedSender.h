#pragma once

#include "net/InetAddr.h"

#include <vector>

// The one sender a media socket takes datagrams from (the softphone, or the media engine): any
// host that reaches the port could otherwise put media into the call. A softphone on this host
// bound to 0.0.0.0 sends from whichever of the host's addresses the kernel picks, which need not
// be the one its SDP names (a VPN address, say): when the expected address and the sender's are
// both this host's, the port alone decides; otherwise address and port must match.
class ExpectedSender {
public:
    // Nothing is expected yet; see expect() for `latchFirst`.
    explicit ExpectedSender(bool latchFirst) : latchFirst_(latchFirst) {}

    // Datagrams are taken from `sender` only. With `latchFirst`, while the address is unknown
    // (0.0.0.0) the first sender becomes the expected one; without it nothing is taken until an
    // address is given. Reads the host's addresses here, never per datagram.
    void expect(const InetAddr& sender, bool latchFirst);
    // Whether a datagram from `from` is taken; the first sender is latched here.
    [[nodiscard]] bool accepts(const InetAddr& from);
    bool known() const { return expected_.haddr() != 0; }
    const InetAddr& expected() const { return expected_; }

private:
    bool isThisHost(const InetAddr& address) const;

    InetAddr expected_;
    bool latchFirst_;
    bool expectedOnThisHost_ = false;
    // This host's interface addresses, host order, as they were when the address was given.
    std::vector<unsigned int> hostAddresses_;
};
