#pragma once

class TcpParser;

// Makes the stream framing parsers of the tunnel layers. Each comes with one reference, the
// caller's, which the caller gives back with close(); it is never deleted directly.
class TcpParserFactory {
public:
    TcpParserFactory() = delete;

    // Replies of an HTTP proxy to CONNECT.
    static TcpParser* createHttpParser();
    // Frames with a 2-byte length: control tunnel and media legs.
    static TcpParser* createSimpleParser();
    // Frames with the "BYTES&&&" head: the login.
    static TcpParser* createBytesParser();
};
