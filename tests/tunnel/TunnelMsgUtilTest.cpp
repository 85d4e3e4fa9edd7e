/*
 * Checks how tunnel messages are packed into a length-prefixed block and read back. Some tests
 * compare the packed bytes with literal strings; others pass the block through receive(), which
 * drops the length bytes, and compare what TunnelMsg decodes with what went in. The rest cover
 * payloads too long for the 16-bit length, the log text and the printable form of a block.
 */
#include "tunnel/TunnelMsgUtil.h"
#include "tunnel/CharPtr.h"
#include "tunnel/MsgType.h"
#include "tunnel/TunnelMsg.h"

#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

std::string bytesOf(const CharPtr& block)
{
    // The length is passed along because frames contain zero bytes, which would end a string built
    // from the pointer alone.
    return std::string(block.getPayload(), block.getLength());
}

// What the receiving side decodes: the stream layer takes the 2 length bytes off.
std::unique_ptr<TunnelMsg> receive(const CharPtr& block)
{
    return TunnelMsg::decode(block.getPayload() + 2, block.getLength() - 2);
}

TEST(TunnelMsgUtilTest, FrameLayout)
{
    const std::string payload = "0123456789";
    std::unique_ptr<CharPtr> block = TunnelMsgUtil::formatMsg(MsgType::KEEP_ALIVE_REQUEST, 0x1234, payload.data(), 10);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(block->isLengthBytesSet());
    // The length 000F is 15: type 0040, number 1234 and the byte 01 make 5, the payload 10. The
    // length bytes do not count themselves.
    EXPECT_EQ(bytesOf(*block), std::string("\x00\x0F\x00\x40\x12\x34\x01", 7) + payload);
}

TEST(TunnelMsgUtilTest, RoundTripKeepsTypeNumberAndPayload)
{
    struct RoundTrip {
        MsgType* type;
        int msgNo;
        std::string payload;
    };
    // The payloads cover an empty one, separators, a zero byte, a byte above 7F and the longest
    // one allowed. 65535 is the largest number two bytes can hold.
    const RoundTrip cases[] = {
        {MsgType::GET_CLIENT_CONFIG, 200, ""},
        {MsgType::REGISTER_USER, 65535, "alice;;secret-free;;x"},
        {MsgType::SIP_MSG, 1, std::string("INVITE\0\r\n\xff", 10)},
        {MsgType::SIP_REQUEST, 4000, "<usr>;;call-7;;INVITE sip:a;;b SIP/2.0\r\n\r\n"},
        {MsgType::EXTERNAL_CONN_REQUEST, 77, std::string(TunnelMsgUtil::MAX_PAYLOAD, 'x')},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.type->toString());
        std::unique_ptr<CharPtr> block =
            TunnelMsgUtil::formatMsg(c.type, c.msgNo, c.payload.data(), static_cast<int>(c.payload.size()));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->getLength(), static_cast<int>(c.payload.size()) + 7);
        std::unique_ptr<TunnelMsg> msg = receive(*block);
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(msg->getMsgType(), c.type);
        EXPECT_EQ(msg->getMsgNo(), c.msgNo);
        EXPECT_TRUE(msg->isOk());
        EXPECT_EQ(std::string(msg->getInput(), msg->getAvailableBytes()), c.payload);
    }
}

TEST(TunnelMsgUtilTest, SipTextWithSeparatorsArrivesWhole)
{
    const std::string sip = "SIP/2.0 200 OK\r\nX-Note: a;;b\r\nContent-Length: 4\r\n\r\n;;;;";
    const std::string payload = "bob;;;;" + sip;
    std::unique_ptr<CharPtr> block =
        TunnelMsgUtil::formatMsg(MsgType::SIP_RESPONSE, 301, payload.data(), static_cast<int>(payload.size()));
    std::unique_ptr<TunnelMsg> msg = receive(*block);
    msg->parseInput();
    EXPECT_EQ(msg->getLocalUser(), "bob");
    EXPECT_EQ(msg->getArg(2), sip);
    // "bob", an empty argument and the SIP text make three; the separators inside and at the end
    // of the text must not split it further.
    EXPECT_EQ(msg->getArgsSize(), 3);
}

TEST(TunnelMsgUtilTest, PayloadsTheLengthCannotCarryAreRefused)
{
    testsupport::TraceCapture capture;
    // MAX_PAYLOAD is 65530: with the 5 bytes between length and payload it gives 65535, the most a
    // 16-bit length holds.
    const std::string tooLong(TunnelMsgUtil::MAX_PAYLOAD + 1, 's');
    EXPECT_EQ(TunnelMsgUtil::formatMsg(MsgType::SIP_MSG, 5, tooLong.data(), static_cast<int>(tooLong.size())), nullptr);
    EXPECT_TRUE(capture.contains("CANNOT ENCODE SIP_MSG(5), payload of 65531 bytes"));
    EXPECT_EQ(TunnelMsgUtil::formatMsg(MsgType::SIP_MSG, 5, tooLong.data(), -1), nullptr);

    const std::string half(TunnelMsgUtil::MAX_PAYLOAD / 2, 'h');
    const int halfLength = static_cast<int>(half.size());
    // The two-part form spends 2 more bytes on the first part's length. Two halves of 32765 need
    // 65537 and are refused; with 2 bytes less they need exactly 65535.
    EXPECT_EQ(TunnelMsgUtil::formatMsg(MsgType::SIP_MSG, 5, half.data(), halfLength, half.data(), halfLength), nullptr);
    EXPECT_NE(TunnelMsgUtil::formatMsg(MsgType::SIP_MSG, 5, half.data(), halfLength, half.data(), halfLength - 2),
              nullptr);
}

TEST(TunnelMsgUtilTest, TwoPartFrameLayout)
{
    std::unique_ptr<CharPtr> block = TunnelMsgUtil::formatMsg(MsgType::JOIN_LEG, 0x0102, "abc", 3, "de", 2);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(block->isLengthBytesSet());
    // The length 000C is 12: 5 bytes of type, number and 01, 2 for the first part's length 0003,
    // and 5 of payload.
    EXPECT_EQ(bytesOf(*block), std::string("\x00\x0C\x00\x16\x01\x02\x01\x00\x03", 9) + "abcde");

    std::unique_ptr<CharPtr> empty = TunnelMsgUtil::formatMsg(MsgType::JOIN_LEG, 1, nullptr, 0, nullptr, 0);
    EXPECT_EQ(bytesOf(*empty), std::string("\x00\x07\x00\x16\x00\x01\x01\x00\x00", 9));
}

TEST(TunnelMsgUtilTest, LogText)
{
    struct LogCase {
        bool send;
        bool ok;
        std::string user;
        std::string error;
        std::string expected;
    };
    // The error text shows only when the status is not OK, and an empty user or error leaves out
    // its whole line.
    const LogCase cases[] = {
        {true, true, "alice", "ignored when ok",
         "\n\n <=====\t send RESERVE_LEG(201)\n\t Status = OK\n\t LocalUser = alice|x\n\n"},
        {false, false, "alice", "busy",
         "\n\n =====>\t receive RESERVE_LEG(201)\n\t Status = ERROR\n\t LocalUser = alice\n\t ErrorInfo = busy|x\n\n"},
        {false, false, "", "", "\n\n =====>\t receive RESERVE_LEG(201)\n\t Status = ERROR|x\n\n"},
    };
    for (const LogCase& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(TunnelMsgUtil::toLog(MsgType::RESERVE_LEG, c.send, 201, c.ok, c.user, c.error, "|x"), c.expected);
    }
}

TEST(TunnelMsgUtilTest, CharPtrShowsItsBytesPrintable)
{
    const CharPtr block(std::vector<char>{'a', '\0', '\x7f', '\xc3', 'z'}, false);
    EXPECT_FALSE(block.isLengthBytesSet());
    // The zero byte, 7F and C3 each become a dot, so the text keeps one character per byte.
    EXPECT_EQ(block.toString(), "payload = a...z, length = 5");
}

} // namespace
