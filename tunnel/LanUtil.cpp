/*
 * Passes each static call on to a single MyLanUtil object kept behind a function-local pointer.
 * Whichever call comes first creates that object, even a getter or cancel(); cleanup() destroys
 * it, and the next call starts over with a new one.
 */
#include "tunnel/LanUtil.h"

#include "tunnel/MyLanUtil.h"

#include <memory>

namespace {

// The one probe of the process; made on first use so that it comes back after cleanup().
std::unique_ptr<MyLanUtil>& holder()
{
    static std::unique_ptr<MyLanUtil> probe;
    return probe;
}

// The reference is good only until cleanup(), so the callers here use it at once and do not store
// it.
MyLanUtil& probe()
{
    auto& held = holder();
    if (!held)
        held = std::make_unique<MyLanUtil>();
    return *held;
}

} // namespace

void LanUtil::bindLocalUdp()
{
    probe().bindLocalUdp();
}

void LanUtil::unbindLocalUdp()
{
    probe().unbindLocalUdp();
}

std::string LanUtil::getLocalUdpAddress()
{
    return probe().getLocalUdpAddress();
}

int LanUtil::getLocalUdpPort()
{
    return probe().getLocalUdpPort();
}

void LanUtil::addLocalUserId(const std::string& userId)
{
    probe().addLocalUserId(userId);
}

void LanUtil::removeLocalUserId(const std::string& userId)
{
    probe().removeLocalUserId(userId);
}

void LanUtil::enableLanCheck(bool on)
{
    probe().enableLanCheck(on);
}

bool LanUtil::isLanCheckEnabled()
{
    return probe().isLanCheckEnabled();
}

void LanUtil::isOnSameLan(SameLanCallback* callback, const std::string& remoteUserId, const std::string& remoteAddress,
                          int remotePort)
{
    probe().isOnSameLan(callback, remoteUserId, remoteAddress, remotePort);
}

void LanUtil::cancel(SameLanCallback* callback)
{
    probe().cancel(callback);
}

// Empties the pointer but leaves the holder in place, so calling this twice or before any use does
// nothing.
void LanUtil::cleanup()
{
    holder().reset();
}
