/*
 * Checks which protocol details a server's version string switches, comparing three results per
 * row. ICE needs a version above 2.0.0-0041 and STUN/TURN one above 1.2.1-0070, so 1.9 has only
 * the latter. Text that is no version, such as "garbage", ranks below both gates.
 */
#include "sip/ServerVersionGates.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(ServerVersionGatesTest, VersionSwitchesProtocolDetails)
{
    struct Row {
        const char* version;
        bool ice;
        bool stunTurn;
        // Three states: true up to 2.9.9-9999, false from 3.0.0-0001, and empty, which does not
        // compare equal to false.
        std::optional<bool> oldRequestedPortFormat;
    };
    const Row rows[] = {
        // Unknown versions support everything and leave the requested-port format alone.
        {"", true, true, std::nullopt},
        {"?", true, true, std::nullopt},
        {"?2.0.0-0041", true, true, std::nullopt},
        // A gate's own version is not newer than the gate.
        {"2.0.0-0041", false, true, true},
        {"2.0.0-0042", true, true, true},
        {"1.2.1-0070", false, false, true},
        {"1.2.1-0071", false, true, true},
        {"2.9.9-9999", true, true, true},
        {"3.0.0-0001", true, true, false},
        {"1.9", false, true, true},
        {"garbage", false, false, true},
    };
    for (const Row& row : rows) {
        const ServerVersionGates gates = ServerVersionGates::forVersion(row.version);
        EXPECT_EQ(gates.supportsIce, row.ice) << row.version;
        EXPECT_EQ(gates.supportsStunTurn, row.stunTurn) << row.version;
        EXPECT_EQ(gates.oldRequestedPortFormat, row.oldRequestedPortFormat) << row.version;
    }
}

} // namespace
