/*
 * Builds the byte frames sent over the control tunnel and the texts that describe them in the log.
 * Both formatMsg() forms check the size first, then let header() write the seven leading bytes and
 * append the payload. That order matters because header() writes the length into 16 bits without
 * checking it. sipRequestPayload() lays out SIP text for such a frame, and sipRequestFits() tests
 * it against the same limit.
 */
#include "tunnel/TunnelMsgUtil.h"

#include "tunnel/MessageNumbers.h"
#include "tunnel/MsgType.h"
#include "util/NumberFormat.h"
#include "util/TraceFunctor.h"

#include <utility>
#include <vector>

const std::string TunnelMsgUtil::CLASSNAME = "TunnelMsgUtil";

namespace {

// Length field, type code, message number and status.
constexpr int HEADER_SIZE = 7;
// Type code, message number and status: what the length field counts besides the payload.
constexpr int COUNTED_HEADER_SIZE = HEADER_SIZE - 2;
constexpr int BLOCK_LENGTH_SIZE = 2;
constexpr char STATUS_OK = 1;

// Writes the high byte first and only the low 16 bits: 300 (0x012C) becomes 01 2C, and anything
// above 65535 loses its upper bits.
void putUint16(std::vector<char>& out, int value)
{
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
}

// The length field leaves out its own two bytes: a 10-byte body gives 15 in the field and a frame
// of 17 bytes. The largest body, 65530, gives exactly 65535. The whole frame is reserved here so
// that appending the body does not reallocate.
std::vector<char> header(MsgType* type, int msgNo, int bodyLength)
{
    std::vector<char> frame;
    frame.reserve(HEADER_SIZE + bodyLength);
    putUint16(frame, bodyLength + COUNTED_HEADER_SIZE);
    putUint16(frame, type->getCode());
    putUint16(frame, msgNo);
    frame.push_back(STATUS_OK);
    return frame;
}

} // namespace

std::unique_ptr<CharPtr> TunnelMsgUtil::formatMsg(MsgType* type, int msgNo, const char* payload, int length)
{
    if (length < 0 || length > MAX_PAYLOAD) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "formatMsg",
                  "ERROR: CANNOT ENCODE " + type->toString() + "(" + n2s(msgNo) + "), payload of " + n2s(length) +
                      " bytes, at most " + n2s(MAX_PAYLOAD) + " fit");
        return nullptr;
    }
    std::vector<char> frame = header(type, msgNo, length);
    frame.insert(frame.end(), payload, payload + length);
    return std::make_unique<CharPtr>(std::move(frame), true);
}

// Only the first block's length is written; the second is what remains of the frame. Blocks of 3
// and 4 bytes make a body of 9, a length field of 14 and a frame of 16 bytes.
std::unique_ptr<CharPtr> TunnelMsgUtil::formatMsg(MsgType* type, int msgNo, const char* first, int firstLength,
                                                  const char* second, int secondLength)
{
    // Summed as long long, since two large int lengths could overflow before the limit is tested.
    const long long body = static_cast<long long>(firstLength) + secondLength + BLOCK_LENGTH_SIZE;
    // Each length is tested for itself, because a negative one could hide in the sum: -5 and 10
    // give a body of 7.
    if (firstLength < 0 || secondLength < 0 || body > MAX_PAYLOAD) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "formatMsg",
                  "ERROR: CANNOT ENCODE " + type->toString() + "(" + n2s(msgNo) + "), blocks of " + n2s(firstLength) +
                      " and " + n2s(secondLength) + " bytes, at most " + n2s(MAX_PAYLOAD - BLOCK_LENGTH_SIZE) + " fit");
        return nullptr;
    }
    std::vector<char> frame = header(type, msgNo, static_cast<int>(body));
    putUint16(frame, firstLength);
    frame.insert(frame.end(), first, first + firstLength);
    frame.insert(frame.end(), second, second + secondLength);
    return std::make_unique<CharPtr>(std::move(frame), true);
}

// The SIP text goes last because it may contain ";;" itself. A ";;" inside the Call-ID would shift
// the fields after it.
std::string TunnelMsgUtil::sipRequestPayload(const std::string& callId, const std::string& text)
{
    return "<usr>;;" + callId + ";;" + text;
}

bool TunnelMsgUtil::sipRequestFits(const std::string& callId, const std::string& text)
{
    // Builds the payload with an empty text to measure what surrounds it, without copying the real
    // one. A 20-character Call-ID costs 29 bytes and leaves 65501 for the text.
    return sipRequestPayload(callId, std::string()).size() + text.size() <= static_cast<std::size_t>(MAX_PAYLOAD);
}

int TunnelMsgUtil::getNextMsgNo()
{
    // One numbering per process, as the server matches responses by it; engine thread only.
    static MessageNumbers numbers;
    return numbers.next();
}

// The error text appears only when the status is not ok. `extra` is appended as it is, so it must
// bring its own line breaks and tabs.
std::string TunnelMsgUtil::toLog(MsgType* type, bool send, int msgNo, bool ok, const std::string& localUser,
                                 const std::string& error, const std::string& extra)
{
    std::string text = send ? "\n\n <=====\t send " : "\n\n =====>\t receive ";
    text += type->toString() + "(" + n2s(msgNo) + ")";
    text += ok ? "\n\t Status = OK" : "\n\t Status = ERROR";
    if (!localUser.empty())
        text += "\n\t LocalUser = " + localUser;
    if (!ok && !error.empty())
        text += "\n\t ErrorInfo = " + error;
    return text + extra + "\n\n";
}
