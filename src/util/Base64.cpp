/*
 * Converts bytes to Base64 text and back, 24 bits at a time: three bytes on one side, four 6-bit
 * characters on the other. A character's position in ALPHABET is its value in both directions, and
 * each direction handles a short last group after its main loop.
 */
#include "util/Base64.h"

#include <cctype>
#include <cstring>

bool Base64::is_base64(unsigned char ch)
{
    return std::isalnum(ch) || ch == '+' || ch == '/';
}

std::string Base64::encode(const unsigned char* data, unsigned int len)
{
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((len + 2) / 3 * 4);
    unsigned int i = 0;
    for (; i + 3 <= len; i += 3) {
        const unsigned long triple = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        out += ALPHABET[triple >> 18 & 0x3F];
        out += ALPHABET[triple >> 12 & 0x3F];
        out += ALPHABET[triple >> 6 & 0x3F];
        out += ALPHABET[triple & 0x3F];
    }
    const unsigned int rest = len - i;
    if (rest > 0) {
        // The absent bytes count as zero bits: the single byte 77 gives the indices 19 and 16,
        // hence "TQ==".
        const unsigned long triple = data[i] << 16 | (rest == 2 ? data[i + 1] << 8 : 0);
        out += ALPHABET[triple >> 18 & 0x3F];
        out += ALPHABET[triple >> 12 & 0x3F];
        out += rest == 2 ? ALPHABET[triple >> 6 & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::string Base64::decode(const std::string& text)
{
    std::string out;
    unsigned long bits = 0;
    int count = 0;
    for (unsigned char ch : text) {
        // isalnum would also admit locale letters; only the alphabet itself decodes.
        const char* found = ch != 0 ? std::strchr(ALPHABET, ch) : nullptr;
        // A zero byte also ends here: strchr would have matched the terminator of ALPHABET and
        // given the value 64.
        if (found == nullptr) {
            break;
        }
        const unsigned long value = static_cast<unsigned long>(found - ALPHABET);
        bits = bits << 6 | value;
        if (++count == 4) {
            out += static_cast<char>(bits >> 16 & 0xFF);
            out += static_cast<char>(bits >> 8 & 0xFF);
            out += static_cast<char>(bits & 0xFF);
            bits = 0;
            count = 0;
        }
    }
    // A single leftover character holds only 6 bits, less than a byte, and is dropped.
    if (count >= 2) {
        // Moves the bits to where a full group would have them: "TQ" is 1232, and shifted by 12
        // its top byte is 77.
        bits <<= 6 * (4 - count);
        out += static_cast<char>(bits >> 16 & 0xFF);
        if (count == 3) {
            out += static_cast<char>(bits >> 8 & 0xFF);
        }
    }
    return out;
}
