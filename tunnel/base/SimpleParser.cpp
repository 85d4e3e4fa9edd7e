/*
 * Cuts a TCP byte stream into length-prefixed frames and puts the prefix on outgoing payloads that
 * lack it. A received chunk is parsed in place while the buffer is empty; the incomplete rest goes
 * to collect(), and completeFrame() measures what is stored. Both routes size frames with
 * frameSize() and hand them over through deliverFrame().
 */
#include "tunnel/base/SimpleParser.h"

#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/TraceFunctor.h"

const std::string SimpleParser::CLASSNAME = "TcpParser.SimpleParser";

namespace {

// Counts the length field too: bytes 01 2C declare 300, so the frame takes 302. The result is at
// least 2, so the loop in deliverInPlace() moves on even over an empty payload.
int frameSize(const char* head)
{
    return static_cast<int>(StringUtil::bytesToInt(reinterpret_cast<const unsigned char*>(head), 2)) + 2;
}

} // namespace

SimpleParser::SimpleParser() : TcpParserBase(BUFFER_SIZE, LARGEST_FRAME) {}

bool SimpleParser::send(const char* data, int length, bool lengthBytesSet)
{
    if (lengthBytesSet) {
        return passToSender(data, length);
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "send", logId(), "Length-bytes NOT set, not so good...");
    if (length < 0 || length > MAX_PAYLOAD) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "send", logId(),
                  "ERROR: CANNOT FRAME " + n2s(length) + " BYTES, AT MOST " + n2s(MAX_PAYLOAD));
        return false;
    }
    char head[HEAD_SIZE];
    putBigEndian(length, HEAD_SIZE, head);
    return sendWithHead(head, HEAD_SIZE, data, length);
}

void SimpleParser::doReceive(char* data, int length)
{
    if (length < 1) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "doReceive", logId(), "No bytes received");
        return;
    }
    // Stored bytes are the start of an unfinished frame, so the new chunk continues it and has to
    // be appended; parsing it in place would read payload as a length.
    if (buffered().stored() == 0) {
        const int used = deliverInPlace(data, length);
        data += used;
        length -= used;
        if (length == 0 || stopped()) {
            return;
        }
    }
    collect(data, length);
}

int SimpleParser::deliverInPlace(char* data, int length)
{
    int used = 0;
    while (length - used >= MIN_READABLE && !stopped()) {
        // A frame whole in the chunk needs no room in the receive buffer.
        const int size = frameSize(data + used);
        // With 10 bytes holding a frame of 6 and the start of one of 10, the first is delivered,
        // the second stops the loop, and 6 is returned; doReceive() collects the other 4.
        if (size > length - used) {
            break;
        }
        deliverFrame(data + used, size);
        used += size;
    }
    return used;
}

int SimpleParser::completeFrame()
{
    if (buffered().stored() < MIN_READABLE) {
        return 0;
    }
    char head[HEAD_SIZE + 1];
    buffered().peek(0, HEAD_SIZE, head);
    const int size = frameSize(head);
    // fitsBuffer() is asked first, while the frame may still be incomplete; with the tests swapped
    // it would be skipped for just those frames.
    if (!fitsBuffer(size) || size > buffered().stored()) {
        return 0;
    }
    return size;
}

void SimpleParser::deliverFrame(char* frame, int length)
{
    if (forwardLengthBytes()) {
        deliver(frame, length);
    } else {
        deliver(frame + HEAD_SIZE, length - HEAD_SIZE);
    }
}
