#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// Test texts are written with plain line ends; SIP messages and some files want CR LF.
inline std::string crlf(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

} // namespace testsupport
