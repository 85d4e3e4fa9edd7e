/*
 * Supplies the fixed wire bytes and the log name of a keep-alive.
 */
#include "sipstack/KeepAliveMessage.h"

namespace sipstack {

std::string KeepAliveMessage::encode() const
{
    return "\r\n\r\n";
}

std::string KeepAliveMessage::brief() const
{
    return "KeepAlive";
}

} // namespace sipstack
