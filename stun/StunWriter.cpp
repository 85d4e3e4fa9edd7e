/*
 * Lays numbers and byte runs one after another into a fixed buffer. The number writers end in
 * putBytes, which like putFill asks reserve for room before it touches memory and moves size_ on
 * afterwards. Callers can write a whole message and look at failed() once at the end.
 */
#include "stun/StunWriter.h"

#include <cstring>

StunWriter::StunWriter(char* buf, std::size_t capacity)
    : buf_(reinterpret_cast<unsigned char*>(buf)),
      capacity_(capacity)
{
}

bool StunWriter::reserve(std::size_t len)
{
    // size_ stays at or below capacity_, so the subtraction cannot wrap, while size_ + len could
    // overflow for a huge len.
    if (failed_ || len > capacity_ - size_) {
        failed_ = true;
        return false;
    }
    return true;
}

void StunWriter::put8(std::uint8_t value)
{
    putBytes(&value, 1);
}

void StunWriter::put16(std::uint16_t value)
{
    putBigEndian(value, 2);
}

void StunWriter::put32(std::uint32_t value)
{
    putBigEndian(value, 4);
}

void StunWriter::put64(std::uint64_t value)
{
    putBigEndian(value, 8);
}

void StunWriter::putBigEndian(std::uint64_t value, std::size_t width)
{
    unsigned char bytes[8];
    for (std::size_t i = 0; i < width; ++i) {
        // The highest byte goes first whatever the host order: 0x0102 with width 2 is shifted by 8
        // for 01, then by 0 for 02.
        bytes[i] = static_cast<unsigned char>(value >> (8 * (width - 1 - i)));
    }
    putBytes(bytes, width);
}

void StunWriter::putBytes(const void* bytes, std::size_t len)
{
    if (len > 0 && reserve(len)) {
        std::memcpy(buf_ + size_, bytes, len);
        size_ += len;
    }
}

void StunWriter::putFill(std::uint8_t byte, std::size_t count)
{
    if (count > 0 && reserve(count)) {
        std::memset(buf_ + size_, byte, count);
        size_ += count;
    }
}

void StunWriter::putAttributeHeader(std::uint16_t type, std::uint16_t length)
{
    put16(type);
    put16(length);
}

void StunWriter::setBodyLength(std::size_t length)
{
    // Patches bytes 2 and 3 in place and leaves size_ alone, so it can follow the body.
    buf_[2] = static_cast<unsigned char>(length >> 8);
    buf_[3] = static_cast<unsigned char>(length);
}
