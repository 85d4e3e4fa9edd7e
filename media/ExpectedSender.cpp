#include "media/ExpectedSender.h"

#include "net/NetUtil.h"

#include <algorithm>
#include <string>

void ExpectedSender::expect(const InetAddr& sender, bool latchFirst)
{
    expected_ = sender;
    latchFirst_ = latchFirst;
    expectedOnThisHost_ = false;
    hostAddresses_.clear();
    if (!known())
        return;
    for (const std::string& address : NetUtil::getIPAddresses())
        hostAddresses_.push_back(InetAddr(0, address.c_str()).haddr());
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
