#pragma once

// What the UDP media tap (tests/peers/media_tap.py) counted between a caller and a callee.

#include "tunnel/base/peer/PythonPeer.h"

#include <sstream>
#include <string>

namespace sippeer {

struct TapCounts {
    long toCallee = -1;
    long toCalleeBytes = -1;
    long toCaller = -1;
    long toCallerBytes = -1;
};

// "TAP-STAT toTarget packets bytes fromTarget packets bytes".
inline TapCounts tapCounts(tunnelpeer::PythonPeer& tap)
{
    const size_t before = tap.lines("TAP-STAT").size();
    tap.writeLine("stats");
    TapCounts counts;
    if (!tap.waitForLines("TAP-STAT", before + 1))
        return counts;
    std::istringstream line(tap.lines("TAP-STAT").back());
    std::string word;
    line >> word >> word >> counts.toCallee >> counts.toCalleeBytes >> word >> counts.toCaller >> counts.toCallerBytes;
    return counts;
}

} // namespace sippeer
