/*
 * Pins the code and name of eight transport types and checks that convert leads from each code
 * back to its type. A code outside the table must give UNKNOWN, which has a code of its own, 999.
 */
#include "sdk/core/MediaTransportType.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(MediaTransportType, EveryRowMatchesTheTableAndConvertsBack)
{
    struct Row {
        MediaTransportType* row;
        int code;
        const char* name;
    };
    const std::vector<Row> rows = {
        {MediaTransportType::UNKNOWN, 999, "UNKNOWN"},
        {MediaTransportType::UP_DOWN_TCP_TCP, 0, "UP_DOWN_TCP_TCP"},
        {MediaTransportType::UP_DOWN_TCP_UDP, 1, "UP_DOWN_TCP_UDP"},
        {MediaTransportType::UP_DOWN_UDP_TCP, 2, "UP_DOWN_UDP_TCP"},
        {MediaTransportType::UP_DOWN_UDP_UDP, 3, "UP_DOWN_UDP_UDP"},
        {MediaTransportType::GUAR_INT_TCP, 4, "GUAR_INT_TCP"},
        {MediaTransportType::GUAR_EXT_SERVER_TCP, 5, "GUAR_EXT_SERVER_TCP"},
        {MediaTransportType::GUAR_EXT_CLIENT_TCP, 6, "GUAR_EXT_CLIENT_TCP"},
    };
    for (const Row& expected : rows) {
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(expected.row->code, expected.code);
        EXPECT_EQ(expected.row->name, expected.name);
        // Compares pointers, so convert has to return the shared object itself.
        EXPECT_EQ(MediaTransportType::convert(expected.code), expected.row);
    }
    // 7 is one past the last listed code; 998 and 1000 are the neighbours of UNKNOWN's 999.
    for (int code : {7, -1, 998, 1000}) {
        EXPECT_EQ(MediaTransportType::convert(code), MediaTransportType::UNKNOWN) << code;
    }
}
