/*
 * Translates between trace group names and their bits through one name table, whose order must
 * match the enum: "SIP" at index 10 gives 1 << 10 = 1024.
 */
#include "util/TGroup.h"

#include <array>

#include "util/StringUtil.h"

namespace {
// Bit i of a mask is the group kNames[i].
constexpr std::array<const char*, 18> kNames = {"NONE", "TCP",   "UDP",        "TIMER",  "UTIL", "ALIVE",
                                                "STUN", "MEDIA", "MEDIA-CTRL", "TUNNEL", "SIP",  "CALL",
                                                "CLI",  "EVENT", "SDK",        "SOCKS",  "H323", "DEVICE"};
} // namespace

int TGroup::convert(const std::string& name)
{
    std::string trimmed = name;
    StringUtil::trim(trimmed);
    if (trimmed == "ALL")
        return ALL;
    // The table spells this name with a hyphen; the underscore form is accepted as well.
    if (trimmed == "MEDIA_CTRL")
        return MEDIA_CTRL;
    for (size_t i = 0; i < kNames.size(); ++i) {
        if (trimmed == kNames[i])
            return 1 << i;
    }
    return NONE;
}

std::string TGroup::convert(int group)
{
    // ALL has all 18 bits set, so the single-bit search would miss it.
    if (group == ALL)
        return "ALL";
    for (size_t i = 0; i < kNames.size(); ++i) {
        if (group == (1 << i))
            return kNames[i];
    }
    return "UNKNOWN";
}
