#include "media/IceCredentials.h"

#include <sys/random.h>

#include <cerrno>
#include <random>
#include <vector>

namespace {

// Fills the buffer from getrandom; false only when the call is not available at all.
bool fillRandom(std::vector<unsigned char>& bytes)
{
    size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got > 0)
            filled += static_cast<size_t>(got);
        else if (got < 0 && errno != EINTR)
            return false;
    }
    return true;
}

} // namespace

std::string IceCredentials::randomHex(std::size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::vector<unsigned char> bytes((count + 1) / 2);
    if (!fillRandom(bytes)) {
        // The kernel's source through the library instead (also non-deterministic here).
        std::random_device device;
        for (unsigned char& byte : bytes)
            byte = static_cast<unsigned char>(device());
    }
    std::string text;
    text.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const unsigned char byte = bytes[i / 2];
        text.push_back(digits[i % 2 == 0 ? byte >> 4 : byte & 0x0f]);
    }
    return text;
}
