/*
 * Turns state numbers into log names through a table indexed by the enum value, so both must keep
 * the same order.
 */
#include "tunnel/TunnelState.h"

namespace {
const char* const NAMES[] = {"IDLE", "CONNECTING", "CONNECTED", "RECONNECT_PENDING", "CLOSING", "FAILED"};
constexpr int COUNT = sizeof(NAMES) / sizeof(NAMES[0]);
} // namespace

const char* TunnelState::name(Value state)
{
    return NAMES[state];
}

std::string TunnelState::toString(int state)
{
    if (state < 0 || state >= COUNT)
        return "UNKNOWN state " + std::to_string(state);
    return NAMES[state];
}
