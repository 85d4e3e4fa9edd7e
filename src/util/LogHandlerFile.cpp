/*
 * Gathers log output in one 64 KiB buffer and passes it to a descriptor with plain write calls.
 * Small pieces are copied into the buffer, which is flushed first when the next piece would not
 * fit; flush and oversized pieces share one loop that does the system calls.
 */
#include "util/LogHandlerFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
constexpr std::size_t kBufferSize = 65536;
constexpr int kNumberWidth = 5;

// "%5d " into out (room for 12 characters); answers the characters written.
std::size_t formatNumber(int number, char* out)
{
    char digits[12];
    std::size_t n = 0;
    // Negating as unsigned keeps the smallest int from overflowing; its eleven characters and the
    // space just fill the twelve.
    unsigned int value = number < 0 ? 0u - static_cast<unsigned int>(number) : static_cast<unsigned int>(number);
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (number < 0)
        digits[n++] = '-';
    std::size_t length = 0;
    // For 42 three spaces come first, giving six characters with the trailing space; numbers wider
    // than five characters are not cut.
    for (std::size_t pad = n; pad < kNumberWidth; ++pad)
        out[length++] = ' ';
    while (n != 0)
        out[length++] = digits[--n];
    out[length++] = ' ';
    return length;
}
} // namespace

LogHandlerFile::LogHandlerFile() : descriptor_(STDERR_FILENO), buffer_(new char[kBufferSize]) {}

LogHandlerFile::~LogHandlerFile()
{
    close();
}

bool LogHandlerFile::open(const std::string& path)
{
    close();
    descriptor_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    owned_ = descriptor_ >= 0;
    path_ = path;
    failureReported_ = false;
    return isOpen();
}

void LogHandlerFile::close()
{
    if (!isOpen())
        return;
    // Must precede the reset of descriptor_, since flush does nothing without an open file.
    flush();
    if (owned_)
        ::close(descriptor_);
    descriptor_ = -1;
    owned_ = false;
}

void LogHandlerFile::write(const char* data, std::size_t length)
{
    if (!isOpen())
        return;
    if (used_ + length > kBufferSize)
        flush();
    // The buffer is empty here, because any earlier bytes were flushed above, so writing directly
    // keeps the output in order.
    if (length >= kBufferSize) {
        writeOut(data, length);
        return;
    }
    std::memcpy(buffer_.get() + used_, data, length);
    used_ += length;
}

std::size_t LogHandlerFile::writeNumbered(int number, const char* line, std::size_t length)
{
    char prefix[16];
    std::size_t prefixLength = formatNumber(number, prefix);
    write(prefix, prefixLength);
    write(line, length);
    return prefixLength + length;
}

void LogHandlerFile::flush()
{
    if (used_ == 0 || !isOpen())
        return;
    writeOut(buffer_.get(), used_);
    // Cleared even when writeOut gave up, so that later lines still find room.
    used_ = 0;
}

// A failing disk loses the lines, once reported, rather than stopping the logging.
void LogHandlerFile::writeOut(const char* data, std::size_t length)
{
    while (length != 0) {
        ssize_t n = ::write(descriptor_, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // One report per opened file, and none for standard error, where the message itself
            // would go. A write that returns 0 sets no errno, hence EIO.
            if (owned_ && !failureReported_) {
                std::fprintf(stderr, "ERROR: Could not write log file %s (%s), log lines are lost\n", path_.c_str(),
                             std::strerror(n < 0 ? errno : EIO));
                failureReported_ = true;
            }
            return;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}
