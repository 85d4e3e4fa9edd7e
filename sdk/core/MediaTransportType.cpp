/*
 * Defines the media transports as shared rows and finds them by code. Since convert() returns the
 * row itself, callers can compare its result by pointer with the constants. Its array is filled on
 * the first call, which must come after the rows were created at load time.
 */
#include "sdk/core/MediaTransportType.h"

#include <array>
#include <utility>

MediaTransportType::MediaTransportType(std::string name, int code) : name(std::move(name)), code(code) {}

// Made once when the library loads and never freed. UNKNOWN is 999 because 0 is a real
// transport.
MediaTransportType* const MediaTransportType::UNKNOWN = new MediaTransportType("UNKNOWN", 999);
MediaTransportType* const MediaTransportType::UP_DOWN_TCP_TCP = new MediaTransportType("UP_DOWN_TCP_TCP", 0);
MediaTransportType* const MediaTransportType::UP_DOWN_TCP_UDP = new MediaTransportType("UP_DOWN_TCP_UDP", 1);
MediaTransportType* const MediaTransportType::UP_DOWN_UDP_TCP = new MediaTransportType("UP_DOWN_UDP_TCP", 2);
MediaTransportType* const MediaTransportType::UP_DOWN_UDP_UDP = new MediaTransportType("UP_DOWN_UDP_UDP", 3);
MediaTransportType* const MediaTransportType::GUAR_INT_TCP = new MediaTransportType("GUAR_INT_TCP", 4);
MediaTransportType* const MediaTransportType::GUAR_EXT_SERVER_TCP = new MediaTransportType("GUAR_EXT_SERVER_TCP", 5);
MediaTransportType* const MediaTransportType::GUAR_EXT_CLIENT_TCP = new MediaTransportType("GUAR_EXT_CLIENT_TCP", 6);

MediaTransportType* MediaTransportType::convert(int code)
{
    // UNKNOWN is not listed because it is the fallback. A new transport has to be added here too,
    // or its code is not found.
    static const std::array<MediaTransportType*, 7> rows = {
        UP_DOWN_TCP_TCP, UP_DOWN_TCP_UDP,     UP_DOWN_UDP_TCP,     UP_DOWN_UDP_UDP,
        GUAR_INT_TCP,    GUAR_EXT_SERVER_TCP, GUAR_EXT_CLIENT_TCP,
    };
    // Code 4 returns GUAR_INT_TCP; 7 and 999 match no row and both end at UNKNOWN.
    for (MediaTransportType* row : rows) {
        if (row->code == code) {
            return row;
        }
    }
    return UNKNOWN;
}
