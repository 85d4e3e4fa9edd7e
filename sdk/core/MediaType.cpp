/*
 * Defines the shared rows for the kinds of media and maps either a number or a media name to one
 * of them. Both lookups fall back to UNKNOWN and never return null once the rows exist.
 */
#include "sdk/core/MediaType.h"

#include "util/StringUtil.h"

#include <utility>

MediaType::MediaType(std::string name, int code) : name(std::move(name)), code(code) {}

// Made once when the library loads and never freed.
MediaType* const MediaType::UNKNOWN = new MediaType("UNKNOWN", 0);
MediaType* const MediaType::AUDIO = new MediaType("AUDIO", 1);
MediaType* const MediaType::VIDEO = new MediaType("VIDEO", 2);
MediaType* const MediaType::APP_SHARE = new MediaType("APP_SHARE", 3);

MediaType* MediaType::convert(int code)
{
    // The case numbers repeat the codes of the rows above and must change with them.
    switch (code) {
    case 1:
        return AUDIO;
    case 2:
        return VIDEO;
    case 3:
        return APP_SHARE;
    default:
        return UNKNOWN;
    }
}

MediaType* MediaType::convert(const std::string& mediaName)
{
    if (StringUtil::startsWith(mediaName, "audio", false)) {
        return AUDIO;
    }
    if (StringUtil::startsWith(mediaName, "video", false)) {
        return VIDEO;
    }
    // Only the beginning counts, so "application" gives APP_SHARE too.
    if (StringUtil::startsWith(mediaName, "app", false)) {
        return APP_SHARE;
    }
    return UNKNOWN;
}
