#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Byte helpers the NTLM tests share: hex text and the little-endian fields of the messages.
namespace ntlmtest {

inline std::string fromHex(std::string_view hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

inline std::string toHex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 0xf];
    }
    return out;
}

inline uint32_t readLe(std::string_view bytes, std::size_t at, std::size_t size)
{
    uint32_t value = 0;
    for (std::size_t i = size; i-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
    }
    return value;
}

inline std::string le(uint32_t value, std::size_t size)
{
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xff);
    }
    return out;
}

// The target information of the published NTLMv2 example: domain "Domain", server "Server".
inline const std::string TARGET_INFO =
    fromHex("02000c0044006f006d00610069006e0001000c0053006500720076006500720000000000");

// A type-2 message: fixed fields, then the target name and the target information.
inline std::string type2(std::string_view serverChallenge, std::string_view targetName, std::string_view targetInfo)
{
    std::string m("NTLMSSP\0", 8);
    m += le(2, 4);
    m += le(targetName.size(), 2) + le(targetName.size(), 2) + le(48, 4);
    m += le(0x00890205, 4);
    m += serverChallenge;
    m += std::string(8, '\0');
    m += le(targetInfo.size(), 2) + le(targetInfo.size(), 2) + le(48 + targetName.size(), 4);
    return m + std::string(targetName) + std::string(targetInfo);
}

} // namespace ntlmtest
