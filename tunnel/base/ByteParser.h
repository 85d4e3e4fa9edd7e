#pragma once

#include "tunnel/base/TcpParserBase.h"

#include <string>

// Byte frames: the marker "BYTES&&&", a 4-byte big-endian payload length, then the payload. The
// marker is written on every frame and not examined on receipt.
class ByteParser : public TcpParserBase {
public:
    static constexpr int BUFFER_SIZE = 4096;

    ByteParser();

    // Frames the data whatever the flag says.
    bool send(const char* data, int length, bool lengthBytesSet) override;

protected:
    void doReceive(char* data, int length) override;
    int completeFrame() override;
    void deliverFrame(char* frame, int length) override;

private:
    static const std::string CLASSNAME;
    static constexpr int HEAD_SIZE = 12;
    // Frames are only read once a byte follows the head.
    static constexpr int MIN_READABLE = 13;
};
