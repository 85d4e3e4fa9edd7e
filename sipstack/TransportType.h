#pragma once

namespace sipstack {

enum class TransportType { UDP, TCP };

// "UDP" or "TCP", as a Via writes it.
inline const char* transportName(TransportType type)
{
    return type == TransportType::UDP ? "UDP" : "TCP";
}

} // namespace sipstack
