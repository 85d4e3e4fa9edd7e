/*
 * Turns the configured TURN account into the fixed-size records that the STUN codec takes for
 * signing. Both calls read the configuration afresh and keep no state.
 */
#include "stun/TurnClientCredentials.h"

#include "sdk/core/Config.h"
#include "sdk/core/Subsystems.h"
#include "util/StringUtil.h"

#include <cstring>
#include <memory>

namespace {
constexpr std::size_t SLOT_MAX = sizeof(ourstun::StunAtrString::value) - 1;
} // namespace

bool TurnClientCredentials::key(ourstun::StunAtrString& out)
{
    Config* config = Subsystems::getConfig();
    if (config == nullptr)
        return false;
    const std::string hex = config->getTurnHashedPassword();
    // Two hex digits make one byte, so the bound is checked on half the text length before
    // anything is converted or copied.
    if (hex.size() / 2 > SLOT_MAX)
        return false;
    std::unique_ptr<unsigned char[]> bytes(StringUtil::fromHexString(hex));
    if (!bytes)
        return false;
    // All failures have returned by now: out keeps its old content unless the key is good.
    out = ourstun::StunAtrString{};
    out.length = static_cast<std::uint16_t>(hex.size() / 2);
    std::memcpy(out.value, bytes.get(), out.length);
    return true;
}

ourstun::StunAtrString TurnClientCredentials::user()
{
    ourstun::StunAtrString out;
    Config* config = Subsystems::getConfig();
    if (config == nullptr)
        return out;
    const std::string name = config->getTurnUser();
    // copy() returns the count it really took, so length matches a name that was cut.
    out.length = static_cast<std::uint16_t>(name.copy(out.value, SLOT_MAX));
    return out;
}
