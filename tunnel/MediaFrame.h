#pragma once

#include <functional>
#include <string>
#include <vector>

// The media-tunnel frame of datagram mode: a 2-byte big-endian length L (not counting itself),
// a kind byte (0x00 media, 0x80 control; any non-zero kind is control on receipt) and the
// datagram of L - 1 bytes.
namespace MediaFrame {

constexpr int LENGTH_BYTES = 2;
constexpr int HEADER_BYTES = 3;
constexpr unsigned char KIND_MEDIA = 0x00;
constexpr unsigned char KIND_CONTROL = 0x80;
// The longest frame, length bytes included, that can be collected from pieces: every frame the
// 2-byte length declares.
constexpr int MAX_COLLECTED = 0xFFFF + LENGTH_BYTES;

// The whole frame of one datagram; the datagram must be shorter than 65535 bytes.
std::string encode(bool control, const char* datagram, int length);
// L + 2 of the frame starting at data (at least two bytes).
int frameLength(const char* data);

} // namespace MediaFrame

// A whole frame to send, length bytes included, lying wherever it was built; `sent` says
// whether a connection took it.
struct MediaFrameRef {
    const char* data = nullptr;
    int length = 0;
    bool sent = false;
};

// Cuts a byte stream into media-tunnel frames. Frames that arrive whole are handed on from the
// caller's buffer; only an incomplete frame is copied, and only until it is whole. Length bytes
// are read once at least three bytes are present, so a frame with L = 0 waits for one more byte.
class MediaFrameSplitter {
public:
    // Gets each frame whole, length bytes included; valid only during the call. Answers whether
    // to go on: false stops the splitting (the owner closed), and the rest is dropped.
    using Sink = std::function<bool(char* frame, int length)>;

    explicit MediaFrameSplitter(Sink sink);

    // False when an incomplete frame declares more than MAX_COLLECTED bytes: the stream cannot be
    // followed any further and nothing more must be fed.
    bool feed(char* data, int length);
    int buffered() const { return pendingLength_; }

private:
    enum class Outcome { GO_ON, STOPPED, TOO_LONG };
    Outcome framePending(const char*& data, int& length);
    Outcome frameInPlace(char* data, int length);
    void makeRoom(int size);

    Sink sink_;
    // Grows to the longest frame that had to be collected; frames mostly arrive whole.
    std::vector<char> pending_;
    int pendingLength_ = 0;
};
