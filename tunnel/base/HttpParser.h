#pragma once

#include "tunnel/base/TcpParserBase.h"

#include <optional>
#include <string>
#include <string_view>

// An HTTP proxy's replies to CONNECT: the status line and header up to the blank line, then,
// unless the reply is a 2xx (after which the tunnel's own bytes follow), Content-Length bytes of
// body; header and body are delivered as one frame. Outgoing requests are written as they are.
class HttpParser : public TcpParserBase {
public:
    static constexpr int BUFFER_SIZE = 8192;

    HttpParser();

    bool send(const char* data, int length, bool lengthBytesSet) override;

    // Bytes looked at so far while searching for and reading headers: each received byte is
    // looked at a bounded number of times, however the reply is cut into chunks.
    long long bytesExamined() const { return bytesExamined_; }

protected:
    void doReceive(char* data, int length) override;
    int completeFrame() override;
    void deliverFrame(char* frame, int length) override;

private:
    // The size of the whole reply once its header is in; 0 before.
    int frameSizeFromHeader();
    // The body size the header declares (0 without the field); nullopt after fail() when a
    // Content-Length field is unreadable or two of them disagree.
    std::optional<long long> bodySize(std::string_view header);

    static const std::string CLASSNAME;
    static constexpr int MIN_READABLE = 5;

    // Where the search for the end of the header goes on: no end starts before it.
    int searchFrom_ = 0;
    // The current reply's size once its header has been read (its body may still be coming).
    int frameSize_ = 0;
    long long bytesExamined_ = 0;
};
