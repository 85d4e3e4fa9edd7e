/*
 * Translates trace levels to names and back through a table in the order of the enum.
 */
#include "util/TLevel.h"

#include <array>

#include "util/StringUtil.h"

namespace {
constexpr std::array<const char*, 6> kNames = {"DEBUG", "INFO", "MAIN", "WARNING", "SEVERE", "OFF"};
}

int TLevel::convert(const std::string& name)
{
    std::string trimmed = name;
    StringUtil::trim(trimmed);
    for (size_t i = 0; i < kNames.size(); ++i) {
        // Levels start at 1: "WARNING" at index 3 gives 4.
        if (trimmed == kNames[i])
            return static_cast<int>(i) + 1;
    }
    return SEVERE;
}

std::string TLevel::convert(int level)
{
    if (level < DEBUG || level > OFF)
        return "UNKNOWN";
    return kNames[static_cast<size_t>(level - 1)];
}
