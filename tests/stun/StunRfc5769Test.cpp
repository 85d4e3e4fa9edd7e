// The published test messages of RFC 5769, typed into tests/stun/data and checked there by
// make-golden.py against zlib's CRC-32 and the RFC's own HMAC.

#include "StunBytes.h"
#include "stun/StunUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace ourstun;
using namespace stuntest;

namespace {

const std::string RFC_PASSWORD = "VOkJxbRl1RmTxUk/WvJxBt";

std::string receivedIntegrity(const std::string& bytes)
{
    return bytes.substr(bytes.size() - 28, 20);
}

// The message of a data file, parsed with the RFC's password; its FINGERPRINT is checked too.
Parsed parseSample(const std::string& file, std::size_t size, std::uint32_t fingerprint)
{
    const std::string bytes = loadHex(file);
    EXPECT_EQ(bytes.size(), size);
    EXPECT_EQ(crc_octets(bytes.data(), bytes.size() - 8) ^ 0x5354554E, fingerprint);
    Parsed parsed = parse(bytes, false, RFC_PASSWORD);
    EXPECT_TRUE(parsed.ok) << parsed.diagnostics;
    EXPECT_EQ(parsed.msg->fingerprint, fingerprint);
    EXPECT_TRUE(parsed.msg->xorOnly);
    return parsed;
}

} // namespace

TEST(StunRfc5769, ReadsTheSampleRequest)
{
    const std::string bytes = loadHex("rfc5769-request.hex");
    const Parsed parsed = parseSample("rfc5769-request.hex", 108, 0xE57A3BCF);
    const StunMessage& msg = *parsed.msg;
    EXPECT_EQ(msg.header.type, BindRequestMsg);
    EXPECT_EQ(std::string(msg.serverName.value), "STUN test client");
    EXPECT_EQ(msg.priority, 0x6E0001FFu);
    EXPECT_TRUE(msg.hasIceControlled);
    EXPECT_EQ(msg.tieBreaker, 0x932FF9B151263B36ull);
    EXPECT_EQ(std::string(msg.username.value, msg.username.length), "evtj:h6vY");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(msg.messageIntegrity), 20), receivedIntegrity(bytes));
}

TEST(StunRfc5769, ReadsTheIpv4ResponseButItsIntegrityIsNotOurs)
{
    const std::string bytes = loadHex("rfc5769-response-ipv4.hex");
    const Parsed parsed = parseSample("rfc5769-response-ipv4.hex", 80, 0xC07D4C96);
    const StunMessage& msg = *parsed.msg;
    EXPECT_EQ(msg.header.type, BindResponseMsg);
    EXPECT_EQ(std::string(msg.serverName.value), "test vector");
    ASSERT_TRUE(msg.hasXorMappedAddress);
    const StunAddress4 mapped = StunUtils::decodeXorMappedAddress(msg.xorMappedAddress.address);
    EXPECT_EQ(StunUtils::toString(mapped), "192.0.2.1:32853");

    // Our peers pad the HMAC input to 64 bytes and sign the final length, so the RFC's value differs.
    EXPECT_EQ(std::string(msg.integrityKey.value, msg.integrityKey.length), RFC_PASSWORD) << "no HMAC computed";
    EXPECT_NE(std::memcmp(msg.computedIntegrity, msg.messageIntegrity, 20), 0);
    EXPECT_FALSE(verifyIntegrity(bytes.data(), static_cast<unsigned int>(bytes.size()), RFC_PASSWORD.data(),
                                 static_cast<int>(RFC_PASSWORD.size())));
}
