#pragma once

#include <string>

// Told when a stream cannot be framed: a frame larger than the parser can ever hold, or an HTTP
// reply whose Content-Length is unreadable. A parser's listener receives it by deriving from this
// class as well as from TcpParserListener; the parser finds it in setListener.
//
// The report comes from inside the parser's receive(), once, as its last action on the stream:
// the parser delivers nothing more and ignores later input. The receiver is expected to take
// the connection down (the tunnel layers report TCP_LOST) and may close the parser and destroy
// itself inside the call.
class TcpParserErrorListener {
public:
    virtual ~TcpParserErrorListener() = default;
    virtual void framingFailed(const std::string& reason) = 0;
};
