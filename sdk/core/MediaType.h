#pragma once

#include <string>

// The kind of a media stream. Rows are made once at load time and compared by pointer.
class MediaType {
public:
    MediaType(std::string name, int code);

    // AUDIO, VIDEO or APP_SHARE for 1, 2 or 3; UNKNOWN otherwise.
    static MediaType* convert(int code);
    // From the media name of an SDP media line, by case-sensitive prefix.
    static MediaType* convert(const std::string& mediaName);

    const std::string name;
    const int code;

    static MediaType* const UNKNOWN;
    static MediaType* const AUDIO;
    static MediaType* const VIDEO;
    static MediaType* const APP_SHARE;
};
