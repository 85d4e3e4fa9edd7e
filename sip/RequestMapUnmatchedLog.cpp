/*
 * Limits the warnings about unmatched messages by counting lines within a window of one second.
 */
#include "sip/RequestMapUnmatchedLog.h"

#include "util/NumberFormat.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

namespace {
const char* const CLASSNAME = "RequestMap";
} // namespace

RequestMapUnmatchedLog::RequestMapUnmatchedLog() : now([] { return std::chrono::steady_clock::now(); }) {}

void RequestMapUnmatchedLog::note(const std::string& brief)
{
    const std::chrono::steady_clock::time_point time = now();
    // The window starts at its first line, not on a whole second of the clock. Five messages
    // within one window give three lines, and the first line after it reports 2 more.
    if (linesThisSecond == 0 || time - secondStart >= std::chrono::seconds(1)) {
        secondStart = time;
        linesThisSecond = 0;
    }
    if (linesThisSecond >= LINES_PER_SECOND) {
        ++leftOutSinceLine;
        ++leftOutTotal;
        return;
    }
    ++linesThisSecond;
    std::string text = "Found no matching transaction for " + brief;
    if (leftOutSinceLine != 0) {
        text += " (" + n2s(leftOutSinceLine) + " more such messages not logged)";
        leftOutSinceLine = 0;
    }
    VDC_TRACE(TGroup::SIP, TLevel::WARNING, "get", text);
}
