/*
 * Checks how a received control frame becomes a message with fields, using frames built in memory,
 * with no engine or reactor. A frame is decoded into type, number and status, and the payload
 * stays behind as unread bytes. These are then consumed either all at once by parseInput() or
 * field by field by getNextToken(); both add to the same stored arguments, so they can be mixed on
 * one message but a consumed payload cannot be split again. Further tests cover messages created
 * without a frame, reads that consume nothing, and the log lines.
 */
#include "tunnel/TunnelMsg.h"
#include "tunnel/MsgType.h"

#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Fields = std::vector<std::string>;

// A received frame from the type code on: type, number, status, payload.
std::string frame(int code, int msgNo, int status, const std::string& payload)
{
    // Type and number are written high byte first: number 300 becomes the bytes 1 and 44, since 1
    // * 256 + 44 = 300. With the status byte that makes 5 bytes ahead of the payload.
    std::string bytes;
    bytes += static_cast<char>(code >> 8);
    bytes += static_cast<char>(code & 0xFF);
    bytes += static_cast<char>(msgNo >> 8);
    bytes += static_cast<char>(msgNo & 0xFF);
    bytes += static_cast<char>(status);
    return bytes + payload;
}

// The result is null when the frame is too short to hold a header, so tests that expect a message
// from doubtful input must check it first.
std::unique_ptr<TunnelMsg> decode(const std::string& bytes)
{
    return TunnelMsg::decode(bytes.data(), static_cast<int>(bytes.size()));
}

// The loop ends on a null pointer, not on empty text, because an empty field between separators is
// a token too. Each token is copied before the next call can change what the pointer refers to.
Fields byTokens(TunnelMsg& msg)
{
    Fields fields;
    while (const std::string* token = msg.getNextToken())
        fields.push_back(*token);
    return fields;
}

struct SplitCase {
    MsgType* type;
    std::string payload;
    Fields fields;
};

// Both ways of splitting give the same fields, and every field is kept on the message.
TEST(TunnelMsgTest, PayloadSplitsIntoFields)
{
    // Splitting goes from left to right at the first ";;", so ";;;x" gives an empty field and then
    // ";x". A closing ";;" opens no further field, and a single ";" at the very end is dropped:
    // "a;;;" leaves ";" after the first field, which reads as empty. The two SIP types stop
    // splitting after two fields, so "u;;;;;;" gives "u", an empty field and the remaining ";;".
    // The row with a zero byte passes its length, 6, because the text would otherwise end at that
    // byte.
    const SplitCase cases[] = {
        {MsgType::CLIENT_MSG, "a;;b", {"a", "b"}},
        {MsgType::CLIENT_MSG, ";;b", {"", "b"}},
        {MsgType::CLIENT_MSG, "a;b", {"a;b"}},
        {MsgType::CLIENT_MSG, ";;;x", {"", ";x"}},
        {MsgType::CLIENT_MSG, "a;;", {"a"}},
        {MsgType::CLIENT_MSG, "a;", {"a"}},
        {MsgType::CLIENT_MSG, "user;;;;text", {"user", "", "text"}},
        {MsgType::CLIENT_MSG, "a;;;", {"a", ""}},
        {MsgType::CLIENT_MSG, std::string("a\0b;;c", 6), {std::string("a\0b", 3), "c"}},
        // The SIP text takes the rest of the payload, ";;" and all.
        {MsgType::SIP_RESPONSE, "u;;err;;INVITE x;;y;z;;", {"u", "err", "INVITE x;;y;z;;"}},
        {MsgType::SIP_REQUEST, "<usr>;;call-1;;a;;b;", {"<usr>", "call-1", "a;;b;"}},
        {MsgType::SIP_RESPONSE, "u;;;;;;", {"u", "", ";;"}},
        {MsgType::SIP_RESPONSE, "u;;err;;", {"u", "err"}},
        {MsgType::SIP_RESPONSE, "u;x;;e", {"u;x", "e"}},
        // Other types keep the plain rule.
        {MsgType::REGISTER_USER_RESP, "u;;err;;a;;b", {"u", "err", "a", "b"}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.type->toString() + " " + c.payload);
        const std::string bytes = frame(c.type->getCode(), 300, 1, c.payload);

        std::unique_ptr<TunnelMsg> parsed = decode(bytes);
        ASSERT_NE(parsed, nullptr);
        parsed->parseInput();
        EXPECT_EQ(parsed->getArgs(), c.fields);
        // Nothing may stay unread, even where a closing separator or semicolon produced no field.
        EXPECT_EQ(parsed->getAvailableBytes(), 0);

        // Decoded afresh, because parseInput() has used up the first message's payload.
        std::unique_ptr<TunnelMsg> tokens = decode(bytes);
        EXPECT_EQ(byTokens(*tokens), c.fields);
        EXPECT_EQ(tokens->getArgs(), c.fields);
    }
}

TEST(TunnelMsgTest, EmptyPayloadIsOneEmptyFieldButNoToken)
{
    const std::string bytes = frame(MsgType::KEEP_ALIVE_RESPONSE->getCode(), 7, 1, "");
    std::unique_ptr<TunnelMsg> parsed = decode(bytes);
    parsed->parseInput();
    // The two ways differ here: parseInput() stores what is left as the last field even when that
    // is empty, while getNextToken() takes the lack of unread bytes as the end and stores nothing.
    EXPECT_EQ(parsed->getArgs(), Fields{""});

    std::unique_ptr<TunnelMsg> tokens = decode(bytes);
    EXPECT_EQ(tokens->getNextToken(), nullptr);
    EXPECT_EQ(tokens->getArgsSize(), 0);
}

TEST(TunnelMsgTest, TokensAreTakenOneAtATimeFromTheUnreadBytes)
{
    const std::string bytes = frame(MsgType::RESERVE_LEG_RESP->getCode(), 9, 1, "user;;host;;5060");
    std::unique_ptr<TunnelMsg> msg = decode(bytes);
    ASSERT_NE(msg->getNextToken(), nullptr);
    // The token and its separator are both gone from the input, so reading continues at the start
    // of the next field.
    EXPECT_EQ(std::string(msg->getInput(), msg->getAvailableBytes()), "host;;5060");
    // Parsing the rest appends to the arguments; "user", already taken as a token, is neither lost
    // nor stored twice.
    msg->parseInput();
    EXPECT_EQ(msg->getArgs(), (Fields{"user", "host", "5060"}));
    msg->parseInput(); // nothing left: no further field
    EXPECT_EQ(msg->getArgsSize(), 3);
}

TEST(TunnelMsgTest, HeaderDecodes)
{
    struct HeaderCase {
        int code;
        int msgNo;
        int status;
        MsgType* type;
        bool ok;
    };
    // The numbers probe the byte handling. 200 has a low byte above 127, which would turn negative
    // if read as a signed char; 4660 is 0x1234, so swapped bytes would show; 65535 must not become
    // -1. Any status other than 0 counts as ok, and a code without a known type still yields a
    // message with its number and payload intact.
    const HeaderCase cases[] = {
        {13, 200, 1, MsgType::REGISTER_USER_RESP, true},
        {13, 65535, 0, MsgType::REGISTER_USER_RESP, false},
        {72, 1, 2, MsgType::SIP_MSG, true},
        {5, 4660, 255, MsgType::UNKNOWN, true},
        {0xFFFF, 0, 1, MsgType::UNKNOWN, true},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string bytes = frame(c.code, c.msgNo, c.status, "p;;q");
        std::unique_ptr<TunnelMsg> msg = decode(bytes);
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(msg->getMsgType(), c.type);
        EXPECT_EQ(msg->getMsgNo(), c.msgNo);
        EXPECT_EQ(msg->isOk(), c.ok);
        EXPECT_EQ(std::string(msg->getInput(), msg->getAvailableBytes()), "p;;q");
    }
}

TEST(TunnelMsgTest, FramesShorterThanTheHeaderAreDroppedWithALogLine)
{
    const std::string header = frame(13, 200, 1, "");
    testsupport::TraceCapture capture;
    for (int length = 0; length < TunnelMsg::HEADER_SIZE; ++length) {
        SCOPED_TRACE(length);
        // Cleared for each length, so that the line found must come from this call.
        capture.clear();
        EXPECT_EQ(TunnelMsg::decode(header.data(), length), nullptr);
        EXPECT_TRUE(capture.contains("DROPPING CONTROL FRAME OF " + std::to_string(length) + " BYTES"));
    }
    // A null pointer is refused even though the stated length would be enough for a header.
    EXPECT_EQ(TunnelMsg::decode(nullptr, 12), nullptr);
    // The boundary case: a header with no payload is a complete frame.
    std::unique_ptr<TunnelMsg> headerOnly = TunnelMsg::decode(header.data(), TunnelMsg::HEADER_SIZE);
    ASSERT_NE(headerOnly, nullptr);
    EXPECT_EQ(headerOnly->getAvailableBytes(), 0);
}

TEST(TunnelMsgTest, MissingFieldsReadAsEmptyText)
{
    // In a failed answer the first field is the user and the second the error text. With two
    // fields stored, both 5 and -1 lie outside the range and read as empty text.
    const std::string bytes = frame(21, 300, 0, "alice;;no leg left");
    std::unique_ptr<TunnelMsg> failed = decode(bytes);
    failed->parseInput();
    EXPECT_EQ(failed->getLocalUser(), "alice");
    EXPECT_EQ(failed->getError(), "no leg left");
    EXPECT_EQ(failed->getArg(5), "");
    EXPECT_EQ(failed->getArg(-1), "");

    // A message made from a type and a number has no frame behind it, so it is not ok, has nothing
    // to read, and its accessors fall back to empty text.
    TunnelMsg local(MsgType::REQUEST_TIMEOUT, 812);
    EXPECT_EQ(local.getMsgType(), MsgType::REQUEST_TIMEOUT);
    EXPECT_EQ(local.getMsgNo(), 812);
    EXPECT_FALSE(local.isOk());
    EXPECT_EQ(local.getAvailableBytes(), 0);
    EXPECT_EQ(local.getNextToken(), nullptr);
    EXPECT_EQ(local.getLocalUser(), "");
    EXPECT_EQ(local.getError(), "");
}

TEST(TunnelMsgTest, GetBytesCopiesWithoutTaking)
{
    const std::string bytes = frame(72, 1, 1, "INVITE");
    std::unique_ptr<TunnelMsg> msg = decode(bytes);
    EXPECT_EQ(msg->getBytes(3), "INV");
    // The count is limited to what is unread: 100 yields the 6 available bytes, and a negative
    // count yields none.
    EXPECT_EQ(msg->getBytes(100), "INVITE");
    EXPECT_EQ(msg->getBytes(-1), "");
    EXPECT_EQ(msg->getAvailableBytes(), 6);
}

TEST(TunnelMsgTest, ToStringShowsHeaderAndUnreadCount)
{
    const std::string bytes = frame(65, 4711, 1, "abc");
    std::unique_ptr<TunnelMsg> msg = decode(bytes);
    // The type appears by name, the status as 1 or 0, and the count covers unread payload bytes
    // without the header.
    EXPECT_EQ(msg->toString(), "MsgType = KEEP_ALIVE_RESPONSE, msgNo = 4711, ok = 1, and 3 bytes of data");
    EXPECT_EQ(TunnelMsg(MsgType::REQUEST_FAILED, 9).toString(),
              "MsgType = REQUEST_FAILED, msgNo = 9, ok = 0, and 0 bytes of data");
}

TEST(TunnelMsgTest, ParseInputLogsTheLastFieldUnlessThePayloadEndedWithSeparator)
{
    testsupport::TraceCapture capture;
    // The temporary frame and message both live until the end of this statement, so the payload is
    // still there when parseInput() reads it.
    decode(frame(61, 1, 1, "a;;last"))->parseInput();
    EXPECT_TRUE(capture.contains("Done - stored token = last"));

    // Without this the line logged for the first message would still be found. In the second
    // payload nothing follows the separator, so no last field is stored or logged.
    capture.clear();
    decode(frame(61, 1, 1, "a;;"))->parseInput();
    EXPECT_FALSE(capture.contains("Done - stored token"));
}

} // namespace
