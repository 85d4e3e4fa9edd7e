// The address a relay offers the softphone and the one its sockets bind.

#include "media/SoftphoneMediaAddress.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SoftphoneMediaAddressTest, OfferedAndBoundAddressTable)
{
    struct Row {
        const char* name;
        std::string localMediaAddress;
        std::string localAddress;
        std::string sipArrival;
        std::string hostAddress;
        std::string offered;
        // Empty whenever no local address is configured, even if an arrival or host address is
        // known.
        std::string bound;
    };
    const Row rows[] = {
        {"the configured media address first", "198.51.100.7", "10.0.0.2", "127.0.0.1", "10.0.0.2", "198.51.100.7",
         "10.0.0.2"},
        {"then the configured local address", "", "10.0.0.2", "127.0.0.1", "192.168.1.5", "10.0.0.2", "10.0.0.2"},
        {"loopback kept when configured", "", "127.0.0.1", "", "192.168.1.5", "127.0.0.1", "127.0.0.1"},
        {"then where the SIP arrived: same host", "", "", "127.0.0.1", "192.168.1.5", "127.0.0.1", ""},
        {"then where the SIP arrived: the LAN", "", "", "192.168.1.5", "10.8.0.1", "192.168.1.5", ""},
        {"an unknown arrival falls to the host", "", "", "", "192.168.1.5", "192.168.1.5", ""},
        {"a loopback-only host offers loopback", "", "", "", "0.0.0.0", "127.0.0.1", ""},
        {"nothing known at all", "", "", "", "", "127.0.0.1", ""},
        {"an unspecified setting is no setting", "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0", "127.0.0.1", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // All inputs are strings, so a swapped pair would still compile; the media address comes
        // before the local one.
        const SoftphoneMediaAddress choice =
            SoftphoneMediaAddress::choose({row.localMediaAddress, row.localAddress}, row.sipArrival, row.hostAddress);
        EXPECT_EQ(choice.offered, row.offered);
        EXPECT_EQ(choice.bound, row.bound);
    }
}

} // namespace
