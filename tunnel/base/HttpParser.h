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

protected:
    void doReceive(char* data, int length) override;
    int completeFrame() override;
    void deliverFrame(char* frame, int length) override;

private:
    // The body size the header declares (0 without the field); nullopt after fail() when a
    // Content-Length field is unreadable or two of them disagree.
    std::optional<long long> bodySize(std::string_view header);

    static const std::string CLASSNAME;
    static constexpr int MIN_READABLE = 5;
};
