#pragma once

#include "tunnel/base/TcpParserBase.h"

#include <string>

// Simple frames: a 2-byte big-endian payload length, then the payload. While nothing waits in
// the receive buffer, whole frames are delivered straight from the received chunk.
class SimpleParser : public TcpParserBase {
public:
    // Room for the frames of every day; a larger one that arrives in pieces enlarges the
    // buffer to LARGEST_FRAME, so that every frame the 2-byte length can declare is taken.
    static constexpr int BUFFER_SIZE = 16384;
    static constexpr int MAX_PAYLOAD = 65535;
    static constexpr int LARGEST_FRAME = MAX_PAYLOAD + 2;

    SimpleParser();

    // With lengthBytesSet the data already starts with its length and goes out unchanged; else it
    // is framed here. A payload longer than MAX_PAYLOAD is refused (false), never cut.
    bool send(const char* data, int length, bool lengthBytesSet) override;

protected:
    void doReceive(char* data, int length) override;
    int completeFrame() override;
    void deliverFrame(char* frame, int length) override;

private:
    // Delivers the whole frames at the start of the chunk; answers the bytes they took.
    int deliverInPlace(char* data, int length);

    static const std::string CLASSNAME;
    // Frames are only read once a byte follows the length field.
    static constexpr int MIN_READABLE = 3;
    static constexpr int HEAD_SIZE = 2;
};
