#include "sipstack/RandomToken.h"

#include <random>

namespace sipstack {

std::string RandomToken::hex(std::size_t length)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::random_device device;
    std::string text;
    text.reserve(length);
    while (text.size() < length) {
        unsigned bits = device();
        for (int nibble = 0; nibble < 8 && text.size() < length; ++nibble, bits >>= 4) {
            text += digits[bits & 0xf];
        }
    }
    return text;
}

} // namespace sipstack
