#pragma once

// Internal to the SIP stack layer: what SipMessage reads from the wire text itself, before and
// beside oSIP.

#include "sipstack/OsipSupport.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sipstack {

class SipWireText {
public:
    struct HeaderLine {
        std::string name;
        std::string value;
    };

    // Where the header section ends (after the line end of its last line) and the body starts;
    // nullopt when no empty line ends the headers.
    static std::optional<std::pair<std::size_t, std::size_t>> splitAtBody(std::string_view text);
    // The header lines as written, folded lines joined with a blank; the start line is skipped.
    static std::vector<HeaderLine> headerLines(std::string_view headerText);
    static bool isContentLength(std::string_view name);
    // The header text without its Content-Length lines and their folded continuations.
    static std::string withoutContentLength(std::string_view headerText);
    // Whether a status line's code is written with exactly three digits from 100 to 699; oSIP
    // reads it with atoi, which wraps.
    static bool hasThreeDigitStatus(std::string_view text);
    // Whether two header sections (start line first, every line ended by LF) hold the same start
    // line and, name by name, the same header lines in the same order, Content-Length lines left
    // out. False for a folded line, a line without a colon and a one-letter (compact) name, which
    // a reader may group with the long name.
    static bool sameLinesByName(std::string_view headers, std::string_view otherHeaders);
    // Calls use with each trimmed, non-empty item of a comma-separated list.
    template <class Use>
    static void forEachToken(std::string_view value, Use&& use)
    {
        std::size_t start = 0;
        while (start <= value.size()) {
            const std::size_t comma = std::min(value.find(',', start), value.size());
            const std::string_view token = Osip::trimmed(value.substr(start, comma - start));
            if (!token.empty()) {
                use(token);
            }
            start = comma + 1;
        }
    }
};

} // namespace sipstack
