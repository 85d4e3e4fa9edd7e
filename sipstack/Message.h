#pragma once

#include <ostream>
#include <string>

namespace sipstack {

// Anything the stack hands over or sends: a SIP message or a keep-alive.
class Message {
public:
    virtual ~Message() = default;

    // The bytes on the wire.
    virtual std::string encode() const = 0;
    // A one-line summary for log lines.
    virtual std::string brief() const = 0;
};

inline std::ostream& operator<<(std::ostream& out, const Message& message)
{
    return out << message.encode();
}

} // namespace sipstack
