#include "media/ExpectedSender.h"

#include "net/NetUtil.h"

#include <algorithm>

void ExpectedSender::expect(const InetAddr& sender, bool latchFirst)
{
    expected_ = sender;
    latchFirst_ = latchFirst;
    expectedOnThisHost_ = false;
    hostAddresses_.clear();
    if (!known())
        return;
    // The interfaces alone: the host entry could mean a name look-up on the engine thread at
    // every call set-up, and a sender's address is always one of the interfaces'.
    hostAddresses_ = NetUtil::getInterfaceHostAddresses();
    expectedOnThisHost_ = isThisHost(expected_);
}

bool ExpectedSender::accepts(const InetAddr& from)
{
    if (!known()) {
        if (!latchFirst_)
            return false;
        expected_ = from;
        expectedOnThisHost_ = false;
        return true;
    }
    if (from == expected_)
        return true;
    return expectedOnThisHost_ && from.hport() == expected_.hport() && isThisHost(from);
}

bool ExpectedSender::isThisHost(const InetAddr& address) const
{
    const unsigned int host = address.haddr();
    return (host >> 24) == 127 || std::find(hostAddresses_.begin(), hostAddresses_.end(), host) != hostAddresses_.end();
}
