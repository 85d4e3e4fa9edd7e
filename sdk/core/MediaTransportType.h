#pragma once

#include <string>

// How a media leg is carried on the tunnel server. The codes travel in control-tunnel
// requests and never change. Rows are made once at load time and compared by pointer.
class MediaTransportType {
public:
    MediaTransportType(std::string name, int code);

    // The row with that code; UNKNOWN for any code without a row.
    static MediaTransportType* convert(int code);

    const std::string name;
    const int code;

    static MediaTransportType* const UNKNOWN;
    static MediaTransportType* const UP_DOWN_TCP_TCP;
    static MediaTransportType* const UP_DOWN_TCP_UDP;
    static MediaTransportType* const UP_DOWN_UDP_TCP;
    static MediaTransportType* const UP_DOWN_UDP_UDP;
    static MediaTransportType* const GUAR_INT_TCP;
    static MediaTransportType* const GUAR_EXT_SERVER_TCP;
    static MediaTransportType* const GUAR_EXT_CLIENT_TCP;
};
