#pragma once

// Internal to the SIP stack layer: what SipMessage reads from the wire text itself, before and
// beside oSIP.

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
    // The trimmed, non-empty items of a comma-separated list.
    static std::vector<std::string> splitTokens(std::string_view value);
};

} // namespace sipstack
