/*
 * Builds media-tunnel frames for sending and cuts a received byte stream back into them. A call to
 * feed() first completes the piece left in pending_ by earlier input, then hands frames on
 * straight from the caller's buffer, and copies an unfinished tail into pending_ for the next
 * call.
 */
#include "tunnel/MediaFrame.h"

#include <algorithm>
#include <cstring>

namespace MediaFrame {

std::string encode(bool control, const char* datagram, int length)
{
    // The length covers the kind byte too: a datagram of 160 bytes gives L = 161, sent as 00 A1,
    // and a frame of 163 bytes.
    const int l = length + 1;
    std::string frame;
    frame.reserve(length + HEADER_BYTES);
    frame += static_cast<char>((l >> 8) & 0xff);
    frame += static_cast<char>(l & 0xff);
    frame += static_cast<char>(control ? KIND_CONTROL : KIND_MEDIA);
    frame.append(datagram, length);
    return frame;
}

int frameLength(const char* data)
{
    // Read as unsigned so that a length byte above 0x7F is not sign-extended; 01 02 gives 258 + 2
    // = 260.
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    return ((bytes[0] << 8) | bytes[1]) + LENGTH_BYTES;
}

} // namespace MediaFrame

MediaFrameSplitter::MediaFrameSplitter(Sink sink) : sink_(std::move(sink)) {}

bool MediaFrameSplitter::feed(char* data, int length)
{
    const char* rest = data;
    Outcome outcome = Outcome::GO_ON;
    // A piece may need several rounds: one to reach the three header bytes, another to fetch the
    // body they announce.
    while (pendingLength_ > 0 && length > 0 && outcome == Outcome::GO_ON)
        outcome = framePending(rest, length);
    if (outcome == Outcome::GO_ON && pendingLength_ == 0)
        outcome = frameInPlace(data + (rest - data), length);
    return outcome != Outcome::TOO_LONG;
}

// Adds just enough of the input to the collected piece to learn its length or to complete it,
// and hands it on once whole (a frame of L = 0 leaves its third byte behind as the next piece).
MediaFrameSplitter::Outcome MediaFrameSplitter::framePending(const char*& data, int& length)
{
    const int wanted = pendingLength_ < MediaFrame::HEADER_BYTES
                           ? MediaFrame::HEADER_BYTES
                           : std::max(MediaFrame::frameLength(pending_.data()), MediaFrame::HEADER_BYTES);
    if (wanted > MediaFrame::MAX_COLLECTED)
        return Outcome::TOO_LONG;
    const int taken = std::min(wanted - pendingLength_, length);
    makeRoom(pendingLength_ + taken);
    std::memcpy(pending_.data() + pendingLength_, data, taken);
    pendingLength_ += taken;
    data += taken;
    length -= taken;
    if (pendingLength_ < MediaFrame::HEADER_BYTES)
        return Outcome::GO_ON;
    const int frame = MediaFrame::frameLength(pending_.data());
    if (frame > MediaFrame::MAX_COLLECTED)
        return Outcome::TOO_LONG;
    if (frame > pendingLength_)
        return Outcome::GO_ON;
    const bool goOn = sink_(pending_.data(), frame);
    // Normally this leaves 0. With L = 0 the frame is 2 of the 3 collected bytes, so one byte
    // moves to the front.
    pendingLength_ -= frame;
    std::memmove(pending_.data(), pending_.data() + frame, pendingLength_);
    return goOn ? Outcome::GO_ON : Outcome::STOPPED;
}

MediaFrameSplitter::Outcome MediaFrameSplitter::frameInPlace(char* data, int length)
{
    int at = 0;
    while (length - at >= MediaFrame::HEADER_BYTES) {
        const int frame = MediaFrame::frameLength(data + at);
        // A frame of L = 100 needs 102 bytes; with only 60 present the loop ends and those 60 are
        // kept below.
        if (frame > length - at)
            break;
        if (!sink_(data + at, frame))
            return Outcome::STOPPED;
        at += frame;
    }
    const int rest = length - at;
    if (rest >= MediaFrame::HEADER_BYTES && MediaFrame::frameLength(data + at) > MediaFrame::MAX_COLLECTED)
        return Outcome::TOO_LONG;
    if (rest > 0) {
        makeRoom(rest);
        std::memcpy(pending_.data(), data + at, rest);
    }
    pendingLength_ = rest;
    return Outcome::GO_ON;
}

void MediaFrameSplitter::makeRoom(int size)
{
    if (static_cast<int>(pending_.size()) < size)
        pending_.resize(static_cast<std::size_t>(size));
}
