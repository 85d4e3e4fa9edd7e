/*
 * Turns raw reads into commands: the first non-empty read fixes the framing, then chunk mode
 * passes a read through whole, while line mode gathers bytes in a tail kept between calls and cuts
 * it at line feeds.
 */
#include "cli/CliLineFramer.h"

bool CliLineFramer::take(std::string_view bytes, std::vector<std::string>& commands)
{
    if (framing == Framing::UNDECIDED && !bytes.empty()) {
        // Switching later would leave a client of either kind waiting for an answer that its
        // framing never asks for.
        framing = bytes.find('\n') == std::string_view::npos ? Framing::CHUNKS : Framing::LINES;
    }
    if (framing == Framing::LINES) {
        return takeLines(bytes, commands);
    }
    if (bytes.size() > MAX_COMMAND) {
        return false;
    }
    if (!bytes.empty()) {
        commands.emplace_back(bytes);
    }
    return true;
}

bool CliLineFramer::takeLines(std::string_view bytes, std::vector<std::string>& commands)
{
    tail.append(bytes);
    std::size_t start = 0;
    for (std::size_t end = tail.find('\n'); end != std::string::npos; end = tail.find('\n', start)) {
        std::size_t length = end - start;
        // With "ab\r\ncd" in the tail, end is 3, the command is "ab", start becomes 4 and "cd"
        // waits for the next read.
        if (length > 0 && tail[end - 1] == '\r') {
            --length;
        }
        if (length > MAX_COMMAND) {
            return false;
        }
        commands.push_back(tail.substr(start, length));
        start = end + 1;
    }
    tail.erase(0, start);
    return tail.size() <= MAX_COMMAND;
}
