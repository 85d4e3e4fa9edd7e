#pragma once

// Receives the whole frames a stream framing parser cut, in stream order. The frame is valid
// only during the call; the receiver may close the parser's owner from inside it.
class TcpParserListener {
public:
    virtual ~TcpParserListener() = default;
    virtual void receive(char* frame, int length) = 0;
};
