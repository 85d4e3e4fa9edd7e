#pragma once

#include <string>
#include <string_view>
#include <vector>

// Cuts the bytes of one client connection into command lines. The first read chooses the
// connection's framing for good. Without a line feed in it, the connection speaks as the first
// clients do: every read is one command, without a line end, and a line feed later on is part of
// its command. With one, the connection speaks lines: a command ends at LF or CRLF, one read may
// hold several, and a partial tail waits for its end.
class CliLineFramer {
public:
    // The longest command taken; a longer one is refused and its connection closed.
    static const std::size_t MAX_COMMAND = 4096;

    // Appends the commands the read completes, in order. False when a command passed
    // MAX_COMMAND bytes without ending: nothing more is taken from this connection.
    [[nodiscard]] bool take(std::string_view bytes, std::vector<std::string>& commands);
    // Whether the connection speaks lines; its replies then end with a line feed each.
    bool inLineMode() const { return framing == Framing::LINES; }

private:
    enum class Framing { UNDECIDED, CHUNKS, LINES };

    [[nodiscard]] bool takeLines(std::string_view bytes, std::vector<std::string>& commands);

    Framing framing = Framing::UNDECIDED;
    std::string tail;
};
