#pragma once

#include <cstddef>
#include <cstdint>

// Appends big-endian values to a caller buffer. A write that would pass the buffer's end is
// refused, and so is every write after it: the bytes written stay a clean prefix.
class StunWriter {
public:
    StunWriter(char* buf, std::size_t capacity);

    void put8(std::uint8_t value);
    void put16(std::uint16_t value);
    void put32(std::uint32_t value);
    void put64(std::uint64_t value);
    void putBytes(const void* bytes, std::size_t len);
    void putFill(std::uint8_t byte, std::size_t count);
    void putAttributeHeader(std::uint16_t type, std::uint16_t length);
    // The header's length field; the caller made the buffer at least a header long.
    void setBodyLength(std::size_t length);

    std::size_t size() const { return size_; }
    const char* data() const { return reinterpret_cast<const char*>(buf_); }
    bool failed() const { return failed_; }

private:
    bool reserve(std::size_t len);
    void putBigEndian(std::uint64_t value, std::size_t width);

    unsigned char* buf_;
    std::size_t capacity_;
    std::size_t size_ = 0;
    bool failed_ = false;
};
