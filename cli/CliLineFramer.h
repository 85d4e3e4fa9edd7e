#pragma once

#include <string>
#include <string_view>
#include <vector>

// Cuts the bytes of one client connection into command lines. A connection starts the way the
// first clients speak: every read is one command, without a line end. The first line feed
// switches it for good to lines: a command ends at LF or CRLF, one read may hold several, and a
// partial tail waits for the rest.
class CliLineFramer {
public:
    // The longest command taken; a longer one is refused and its connection closed.
    static const std::size_t MAX_COMMAND = 4096;

    // Appends the commands the read completes, in order. False when a command passed
    // MAX_COMMAND bytes without ending: nothing more is taken from this connection.
    [[nodiscard]] bool take(std::string_view bytes, std::vector<std::string>& commands);
    bool inLineMode() const { return lineMode; }

private:
    bool lineMode = false;
    std::string tail;
};
