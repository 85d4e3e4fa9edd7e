#pragma once

// Raw STUN bytes for the codec's tests: hand-built attributes and messages, the data files, and
// the codec called on exactly sized heap copies so that AddressSanitizer sees any read or write
// past the message.

#include "stun/stun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace stuntest {

inline std::string be16(std::uint16_t value)
{
    return {static_cast<char>(value >> 8), static_cast<char>(value)};
}

inline std::string be32(std::uint32_t value)
{
    return be16(static_cast<std::uint16_t>(value >> 16)) + be16(static_cast<std::uint16_t>(value));
}

inline std::uint16_t read16(const std::string& bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes.at(at)) << 8 |
                                      static_cast<unsigned char>(bytes.at(at + 1)));
}

inline std::uint32_t read32(const std::string& bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(read16(bytes, at)) << 16 | read16(bytes, at + 2);
}

// Lower-case hex pairs separated by blanks: readable when two messages differ.
inline std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += out.empty() ? "" : " ";
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// An attribute exactly as given: the length field is the value's size, no padding added.
inline std::string attr(std::uint16_t type, const std::string& value)
{
    return be16(type) + be16(static_cast<std::uint16_t>(value.size())) + value;
}

// An IPv4 address value: pad byte, family, port, address.
inline std::string addressValue(std::uint16_t port, std::uint32_t ip, std::uint8_t family = 1)
{
    return std::string(1, '\0') + static_cast<char>(family) + be16(port) + be32(ip);
}

const std::string COOKIE_ID = std::string("\x21\x12\xa4\x42", 4) + "ABCDEFGHIJKL";
const std::string OLD_STYLE_ID = "0123456789abcdef";

// A header whose length field is the body's size.
inline std::string message(std::uint16_t type, const std::string& body, const std::string& id = COOKIE_ID)
{
    return be16(type) + be16(static_cast<std::uint16_t>(body.size())) + id + body;
}

inline std::string dataFile(const std::string& name)
{
    return std::string(VDC_SOURCE_DIR) + "/tests/stun/data/" + name;
}

// Bytes written as hex pairs; '#' starts a comment.
inline std::string loadHex(const std::string& name)
{
    std::ifstream in(dataFile(name));
    EXPECT_TRUE(in) << "cannot read " << dataFile(name);
    std::string bytes;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string pair;
        while (words >> pair) {
            bytes += static_cast<char>(std::stoi(pair, nullptr, 16));
        }
    }
    return bytes;
}

inline ourstun::StunAtrString text(const std::string& value)
{
    ourstun::StunAtrString out;
    value.copy(out.value, sizeof out.value - 1);
    out.length = static_cast<std::uint16_t>(std::min(value.size(), sizeof out.value - 1));
    return out;
}

// The result of a parse and what it wrote to standard error.
struct Parsed {
    bool ok = false;
    std::string diagnostics;
    std::unique_ptr<ourstun::StunMessage> msg = std::make_unique<ourstun::StunMessage>();
};

inline Parsed parse(const std::string& bytes, bool verbose = false, const std::string& password = "",
                    ourstun::StunPasswordLookup lookup = nullptr)
{
    std::unique_ptr<char[]> copy(new char[bytes.size()]);
    bytes.copy(copy.get(), bytes.size());
    Parsed out;
    testing::internal::CaptureStderr();
    out.ok = ourstun::stunParseMessage(copy.get(), static_cast<unsigned int>(bytes.size()), *out.msg, verbose,
                                       password.empty() ? nullptr : password.data(),
                                       static_cast<unsigned int>(password.size()), lookup);
    out.diagnostics = testing::internal::GetCapturedStderr();
    return out;
}

// Encodes into a buffer of capacity bytes; "" when the encoder refuses.
inline std::string encode(ourstun::StunMessage& msg, const std::string& password = "", bool fingerprint = false,
                          unsigned int capacity = 8192)
{
    std::unique_ptr<char[]> buf(new char[capacity]);
    const unsigned int size = ourstun::stunEncodeMessage(msg, buf.get(), capacity, text(password), fingerprint, false);
    return std::string(buf.get(), size);
}

// The attribute types of an encoded message, in wire order; every value is taken as padded
// to a multiple of 4 except DATA's.
inline std::vector<std::uint16_t> attributeTypes(const std::string& bytes)
{
    std::vector<std::uint16_t> types;
    std::size_t at = 20;
    while (at + 4 <= bytes.size()) {
        const std::uint16_t type = read16(bytes, at);
        const std::size_t len = read16(bytes, at + 2);
        types.push_back(type);
        at += 4 + (type == ourstun::DATA ? len : (len + 3) / 4 * 4);
    }
    return types;
}

} // namespace stuntest
