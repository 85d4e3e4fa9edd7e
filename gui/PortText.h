#pragma once

#include <QString>

#include <optional>

// A port typed or stored as text: decimal digits only (no sign, no blanks) from 0 to 65535.
inline std::optional<int> parsePort(const QString& text)
{
    if (text.isEmpty() || text.size() > 5) {
        return std::nullopt;
    }
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return std::nullopt;
        }
    }
    const int port = text.toInt();
    return port <= 65535 ? std::optional<int>(port) : std::nullopt;
}
