#include "cli/CliMask.h"

#include <gtest/gtest.h>

namespace {

TEST(CliMask, HidesPasswordsHoweverTheRequestIsTyped)
{
    struct Case {
        const char* line;
        const char* masked;
    };
    const std::vector<Case> cases{
        {"set user alice secret", "set user alice *****"},
        {"set  user alice secret", "set  user alice *****"},
        {"SET User alice secret more", "SET User alice ***** *****"},
        {"set user alice  secret", "set user alice  *****"},
        {"set turnCred u realm pw", "set turnCred u realm *****"},
        {"set turncred u realm pw\r", "set turncred u realm *****\r"},
        {"set\tuser\talice\tsecret", "set\tuser\talice\t*****"},
        {"set user alice\tsecret", "set user alice\t*****"},
        {"set httpproxy addr h:1 cred bob pw", "set httpproxy addr h:1 cred bob *****"},
        {"set httpproxy cred bob  pw addr h:1", "set httpproxy cred bob  ***** ***** *****"},
        {"set httpproxy addr http://u:pw@h:1", "set httpproxy addr http://*****@h:1"},
        {"sett user alice secret", "sett user alice *****"},
        {"user alice secret", "user alice *****"},
        {"set user alice", "set user alice"},
        {"display user", "display user"},
        {"set servers a b", "set servers a b"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CliMask::maskLine(c.line), c.masked) << c.line;
    }
}

TEST(CliMask, LogLinesKeepControlBytesEscaped)
{
    EXPECT_EQ(CliMask::forLog("set\tuser\talice\tsecret"), "set\\tuser\\talice\\t*****");
    EXPECT_EQ(CliMask::forLog("display version\r\nFORGED LINE\x01"), "display version\\r\\nFORGED LINE\\x01");
    // DEL too, while the printable bytes on either side of the control ranges stay.
    EXPECT_EQ(CliMask::forLog("a\x7f"
                              "b\x1f !~"),
              "a\\x7fb\\x1f !~");
}

} // namespace
