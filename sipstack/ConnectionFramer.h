#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sipstack {

// Finds where SIP messages end in received bytes: by Content-Length on a stream, where it is
// required, and within one datagram, where it may be missing. Line ends between messages (the
// CRLF keep-alives) are skipped.
class ConnectionFramer {
public:
    enum class Status { NEED_MORE, MESSAGE, BAD };

    struct Frame {
        Status status;
        // The message's bytes (MESSAGE), valid until the next call.
        std::string_view message;
        // Why the bytes are no SIP message we take (BAD).
        std::string reason;
    };

    explicit ConnectionFramer(std::size_t maxMessageSize);

    // Measures one datagram: its message, BAD, or NEED_MORE for a datagram of line ends alone.
    static Frame measureDatagram(std::string_view datagram, std::size_t maxMessageSize);

    void append(const char* data, std::size_t length);
    // The next whole message of the stream, NEED_MORE until it is all there, or BAD; after BAD
    // the stream cannot be read on.
    Frame next();
    // After next() gave NEED_MORE: bytes of a message not complete yet are waiting.
    bool holdsPartialMessage() const { return start_ < buffer_.size(); }
    // The bytes of the last append held a keep-alive (a double CRLF between messages). Lone line
    // ends trickled one at a time are none.
    bool keepAliveInLastAppend() const { return lineEndsInLastAppend_ >= KEEP_ALIVE_SIZE; }

private:
    struct Head {
        Status status;
        std::size_t bodyStart;
        std::optional<unsigned long> length;
        std::string reason;
    };

    // Where the head of the message at the start of text ends. searchFrom: where the search for
    // the empty line may start again, kept between calls so that a slow sender costs no rescans.
    static Head measureHead(std::string_view text, std::size_t& searchFrom, std::size_t maxMessageSize);
    static bool looksLikeStartLine(std::string_view line);
    static std::size_t skipLineEnds(std::string_view text);
    void compact();

    std::size_t maxMessageSize_;
    std::string buffer_;
    // Bytes before this were handed out already.
    std::size_t start_ = 0;
    std::size_t searchFrom_ = 0;
    static constexpr std::size_t KEEP_ALIVE_SIZE = 4;
    std::size_t lineEndsInLastAppend_ = 0;
};

} // namespace sipstack
