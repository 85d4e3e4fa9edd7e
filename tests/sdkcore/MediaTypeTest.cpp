/*
 * Checks the two ways to reach a media type, by number and by SDP media name. Both lead to one
 * shared object per type, compared by pointer, and both give UNKNOWN when nothing matches.
 */
#include "sdk/core/MediaType.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(MediaType, EveryRowMatchesTheTableAndConvertsBack)
{
    struct Row {
        MediaType* row;
        int code;
        const char* name;
    };
    const std::vector<Row> rows = {
        {MediaType::UNKNOWN, 0, "UNKNOWN"},
        {MediaType::AUDIO, 1, "AUDIO"},
        {MediaType::VIDEO, 2, "VIDEO"},
        {MediaType::APP_SHARE, 3, "APP_SHARE"},
    };
    for (const Row& expected : rows) {
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(expected.row->code, expected.code);
        EXPECT_EQ(expected.row->name, expected.name);
        EXPECT_EQ(MediaType::convert(expected.code), expected.row);
    }
    // UNKNOWN is 0 in this table, so 999 is just another unlisted code.
    for (int code : {4, -1, 999}) {
        EXPECT_EQ(MediaType::convert(code), MediaType::UNKNOWN) << code;
    }
}

TEST(MediaType, SdpMediaNamesMatchByCaseSensitivePrefix)
{
    // The input must begin with the type's word: "audiox" still gives AUDIO, while "aud" is too
    // short. For APP_SHARE, "app" is enough.
    const std::vector<std::pair<std::string, MediaType*>> cases = {
        {"audio", MediaType::AUDIO},           {"audiox", MediaType::AUDIO},  {"video", MediaType::VIDEO},
        {"application", MediaType::APP_SHARE}, {"app", MediaType::APP_SHARE}, {"Audio", MediaType::UNKNOWN},
        {"image", MediaType::UNKNOWN},         {"", MediaType::UNKNOWN},      {"aud", MediaType::UNKNOWN},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(MediaType::convert(name), expected) << "'" << name << "'";
    }
}
