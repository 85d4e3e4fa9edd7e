#include "cli/CliLineFramer.h"

bool CliLineFramer::take(std::string_view bytes, std::vector<std::string>& commands)
{
    if (!lineMode && bytes.find('\n') == std::string_view::npos) {
        if (bytes.size() > MAX_COMMAND) {
            return false;
        }
        commands.emplace_back(bytes);
        return true;
    }
    lineMode = true;
    tail.append(bytes);
    std::size_t start = 0;
    for (std::size_t end = tail.find('\n'); end != std::string::npos; end = tail.find('\n', start)) {
        std::size_t length = end - start;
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
