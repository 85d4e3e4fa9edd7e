#pragma once

// Reading a SIP message's header lines as the wire text a peer test received.

#include <string>

namespace sippeer {

// The header lines of the message with that name, in order, each with its line end.
inline std::string headerLines(const std::string& message, const std::string& name)
{
    std::string lines;
    for (std::size_t at = message.find("\r\n"); at != std::string::npos && at + 2 < message.size();) {
        const std::size_t end = message.find("\r\n", at + 2);
        const std::string line = message.substr(at + 2, end - at - 2);
        if (line.empty())
            break;
        if (line.rfind(name + ":", 0) == 0)
            lines += line + "\r\n";
        at = end;
    }
    return lines;
}

} // namespace sippeer
