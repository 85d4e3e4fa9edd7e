/*
 * Widens text to two bytes per character, so "AB" becomes 41 00 42 00, and upper-cases ASCII
 * letters independently of the locale.
 */
#include "tunnel/base/NtlmText.h"

std::string NtlmText::toUtf16Le(std::string_view text)
{
    std::string wide;
    wide.reserve(text.size() * 2);
    for (const char c : text) {
        wide += c;
        wide += '\0';
    }
    return wide;
}

std::string NtlmText::toUpper(std::string_view text)
{
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}
