#pragma once

#include "sipstack/SipMessage.h"

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace siptest {

struct TracedMessage {
    bool received;
    std::unique_ptr<sipstack::SipMessage> message;
};

// The messages of a sipp message trace, in order, each marked received or sent.
inline std::vector<TracedMessage> tracedMessages(const std::string& trace)
{
    std::vector<TracedMessage> messages;
    const std::regex header("(UDP|TCP) message (received|sent) [^\\n]*\\n\\n");
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), header); it != std::sregex_iterator(); ++it) {
        const std::size_t begin = static_cast<std::size_t>(it->position() + it->length());
        const std::size_t end = trace.find("\n-----------------", begin);
        std::string text = trace.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        // sipp writes the message with the line ends it had; make them CRLF for the parser.
        text = std::regex_replace(text, std::regex("\r?\n"), "\r\n");
        std::unique_ptr<sipstack::SipMessage> message = sipstack::SipMessage::make(text);
        if (message != nullptr) {
            messages.push_back({(*it)[2] == "received", std::move(message)});
        }
    }
    return messages;
}

// The messages received or sent whose first line starts with the text.
inline std::vector<const sipstack::SipMessage*> selectTraced(const std::vector<TracedMessage>& traced, bool received,
                                                             const std::string& firstLineStart)
{
    std::vector<const sipstack::SipMessage*> found;
    for (const TracedMessage& entry : traced) {
        if (entry.received == received && entry.message->encode().rfind(firstLineStart, 0) == 0) {
            found.push_back(entry.message.get());
        }
    }
    return found;
}

} // namespace siptest
