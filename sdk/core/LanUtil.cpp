/*
 * Keeps the process-wide switch for the LAN check in an atomic flag, which is on until
 * enableLanCheck() says otherwise.
 */
#include "sdk/core/LanUtil.h"

#include "util/TraceFunctor.h"

#include <atomic>

const char* const LanUtil::CLASSNAME = "MyLanUtil";

namespace {
std::atomic<bool> checkEnabled{true};
}

void LanUtil::enableLanCheck(bool on)
{
    checkEnabled = on;
    VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "enableLanCheck",
              on ? "Lan check is enabled" : "Lan check is disabled (by config)");
}

bool LanUtil::isLanCheckEnabled()
{
    return checkEnabled;
}
