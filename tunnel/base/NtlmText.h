#pragma once

#include <string>
#include <string_view>

// The text forms NTLM messages and hashes use. Names are taken as 8-bit characters, each byte one
// character.
class NtlmText {
public:
    // Each byte followed by a zero byte.
    static std::string toUtf16Le(std::string_view text);
    // Only the letters a to z change.
    static std::string toUpper(std::string_view text);
};
