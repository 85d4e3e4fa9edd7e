#include "sipstack/RandomToken.h"

#include <array>
#include <cstdint>
#include <random>

namespace sipstack {

namespace {

// A random_device opens the system's entropy source each time it is made, which costs more than
// the rest of a response: each thread seeds one generator from it once, with a full state's worth
// of entropy so that two threads or two processes do not share a sequence.
std::mt19937_64& generator()
{
    thread_local std::mt19937_64 seeded = [] {
        std::random_device device;
        std::array<std::random_device::result_type, std::mt19937_64::state_size * 2> entropy{};
        for (auto& word : entropy) {
            word = device();
        }
        std::seed_seq sequence(entropy.begin(), entropy.end());
        return std::mt19937_64(sequence);
    }();
    return seeded;
}

} // namespace

std::string RandomToken::hex(std::size_t length)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::mt19937_64& random = generator();
    std::string text;
    text.reserve(length);
    while (text.size() < length) {
        std::uint64_t bits = random();
        for (int nibble = 0; nibble < 16 && text.size() < length; ++nibble, bits >>= 4) {
            text += digits[bits & 0xf];
        }
    }
    return text;
}

} // namespace sipstack
