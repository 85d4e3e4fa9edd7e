#pragma once

#include <string>
#include <string_view>

// Test messages are written with plain line ends; SIP wants CRLF.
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
