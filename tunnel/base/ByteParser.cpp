/*
 * Puts a 12-byte head before outgoing bytes and cuts the incoming stream back into payloads.
 * Received chunks are collected in the base's buffer, where completeFrame() gives the size of the
 * frame at the front, or 0 while none can be taken. deliverFrame() then passes on the payload
 * without its head.
 */
#include "tunnel/base/ByteParser.h"

#include "util/StringUtil.h"
#include "util/TraceFunctor.h"

#include <string_view>

const std::string ByteParser::CLASSNAME = "TcpParser.ByteParser";

namespace {

constexpr std::string_view MARKER = "BYTES&&&";
constexpr int LENGTH_OFFSET = MARKER.size();
constexpr int LENGTH_SIZE = 4;

} // namespace

ByteParser::ByteParser() : TcpParserBase(BUFFER_SIZE) {}

bool ByteParser::send(const char* data, int length, bool)
{
    if (length < 0) {
        return false;
    }
    char head[HEAD_SIZE];
    MARKER.copy(head, MARKER.size());
    putBigEndian(length, LENGTH_SIZE, head + LENGTH_OFFSET);
    return sendWithHead(head, HEAD_SIZE, data, length);
}

void ByteParser::doReceive(char* data, int length)
{
    if (length < 1) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "doReceive", logId(), "No bytes received");
        return;
    }
    collect(data, length);
}

int ByteParser::completeFrame()
{
    if (buffered().stored() < MIN_READABLE) {
        return 0;
    }
    char head[HEAD_SIZE + 1];
    buffered().peek(0, HEAD_SIZE, head);
    const unsigned long long payload =
        StringUtil::bytesToInt(reinterpret_cast<const unsigned char*>(head + LENGTH_OFFSET), LENGTH_SIZE);
    // The sum is made in 64 bits because a 4-byte length plus the head can exceed an int. A length
    // of 5 gives 17, so 17 bytes must be stored.
    const long long size = static_cast<long long>(payload) + HEAD_SIZE;
    if (!fitsBuffer(size) || size > buffered().stored()) {
        return 0;
    }
    return static_cast<int>(size);
}

void ByteParser::deliverFrame(char* frame, int length)
{
    deliver(frame + HEAD_SIZE, length - HEAD_SIZE);
}
