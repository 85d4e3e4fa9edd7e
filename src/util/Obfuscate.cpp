/*
 * Replaces bytes through a 256-entry table built once at start-up, which rotates the alphabet by
 * kShift places and maps other bytes to themselves.
 */
#include "util/Obfuscate.h"

#include <array>

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.,:;-_=/";
constexpr int kAlphabetSize = sizeof kAlphabet - 1;
constexpr int kShift = 29;

std::array<unsigned char, 256> buildTable()
{
    std::array<unsigned char, 256> table{};
    for (int i = 0; i < 256; ++i)
        table[i] = static_cast<unsigned char>(i);
    for (int i = 0; i < kAlphabetSize; ++i) {
        // 'A' at index 0 becomes 'd' at 29; '/' at 69 wraps to (69 + 29) % 70 = 28, 'c'.
        table[static_cast<unsigned char>(kAlphabet[i])] =
            static_cast<unsigned char>(kAlphabet[(i + kShift) % kAlphabetSize]);
    }
    return table;
}

const std::array<unsigned char, 256> kTable = buildTable();
} // namespace

void Obfuscate(char* data, int length)
{
    for (int i = 0; i < length; ++i) {
        data[i] = static_cast<char>(kTable[static_cast<unsigned char>(data[i])]);
    }
}
