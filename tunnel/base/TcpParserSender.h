#pragma once

// Takes the encoded bytes of a stream framing parser towards the stream.
class TcpParserSender {
public:
    virtual ~TcpParserSender() = default;
    // The parsers always pass true: the bytes carry their framing.
    virtual bool sendToConn(const char* data, int length, bool lengthBytesSet) = 0;
};
