#include "sipstack/RandomToken.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <random>

namespace sipstack {

namespace {

// Tags, branches and Call-IDs must not be predictable from the ones a peer has seen (a forged
// answer or BYE needs them), so they come from the kernel's generator; a buffer per thread keeps
// that to one system call per few hundred tokens' worth of bytes.
class RandomBytes {
public:
    std::uint8_t next()
    {
        if (used_ == filled_)
            refill();
        return buffer_[used_++];
    }

private:
    void refill()
    {
        used_ = 0;
        filled_ = 0;
        while (filled_ < buffer_.size()) {
            const ssize_t got = ::getrandom(buffer_.data() + filled_, buffer_.size() - filled_, 0);
            if (got > 0)
                filled_ += static_cast<std::size_t>(got);
            else if (got < 0 && errno != EINTR)
                break;
        }
        if (filled_ < buffer_.size())
            fillFromDevice(); // getrandom refused (an old kernel or a sandbox): the C++ library's source
    }

    void fillFromDevice()
    {
        std::random_device device;
        for (; filled_ < buffer_.size(); ++filled_)
            buffer_[filled_] = static_cast<std::uint8_t>(device());
    }

    std::array<std::uint8_t, 512> buffer_{};
    std::size_t filled_ = 0;
    std::size_t used_ = 0;
};

} // namespace

std::string RandomToken::hex(std::size_t length)
{
    static constexpr char digits[] = "0123456789abcdef";
    thread_local RandomBytes random;
    std::string text;
    text.reserve(length);
    while (text.size() < length) {
        const std::uint8_t byte = random.next();
        text += digits[byte >> 4];
        if (text.size() < length)
            text += digits[byte & 0xf];
    }
    return text;
}

} // namespace sipstack
