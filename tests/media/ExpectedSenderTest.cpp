#include "media/ExpectedSender.h"

#include "net/NetUtil.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>
#include <string>

// Every name look-up this thread makes, counted on its way to the real resolver: the test
// executable's definition comes before the C library's.
namespace {
thread_local int lookups = 0;
}

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result)
{
    using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    ++lookups;
    return real(node, service, hints, result);
}

namespace {

// An address of this host that is not a loopback one, or none on a host without.
std::string otherHostAddress()
{
    for (unsigned int address : NetUtil::getInterfaceHostAddresses()) {
        if ((address >> 24) != 127) {
            InetAddr a;
            a.haddr(address);
            return a.get_host_addr();
        }
    }
    return "";
}

// Set up at every call: reading this host's addresses must not ask the resolver for its own name.
TEST(ExpectedSender, ReadsThisHostsAddressesWithoutANameLookUp)
{
    ExpectedSender sender(false);
    const int before = lookups;
    sender.expect(InetAddr(4000, "127.0.0.1"), false);
    EXPECT_EQ(lookups, before);
    EXPECT_TRUE(sender.accepts(InetAddr(4000, "127.0.0.1")));
}

TEST(ExpectedSender, TakesTheExpectedSenderOrThisHostOnTheSamePort)
{
    const std::string own = otherHostAddress();
    if (own.empty())
        GTEST_SKIP() << "this host has no address besides loopback";
    struct Case {
        const char* name;
        std::string expected;
        std::string from;
        unsigned short fromPort;
        bool taken;
    };
    const Case cases[] = {
        {"the expected sender", "192.0.2.7", "192.0.2.7", 4000, true},
        {"another port of it", "192.0.2.7", "192.0.2.7", 4002, false},
        {"another host", "192.0.2.7", "192.0.2.8", 4000, false},
        {"this host, expected on loopback", "127.0.0.1", own, 4000, true},
        {"this host, expected on its address", own, "127.0.0.1", 4000, true},
        {"this host, another port", own, "127.0.0.1", 4002, false},
        {"a foreign sender for a local one", own, "192.0.2.8", 4000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectedSender sender(false);
        sender.expect(InetAddr(4000, c.expected.c_str()), false);
        EXPECT_EQ(sender.accepts(InetAddr(c.fromPort, c.from.c_str())), c.taken);
    }
}

TEST(ExpectedSender, LatchesTheFirstSenderOnlyWhenAsked)
{
    ExpectedSender latching(true);
    EXPECT_TRUE(latching.accepts(InetAddr(5000, "192.0.2.9")));
    EXPECT_FALSE(latching.accepts(InetAddr(5000, "192.0.2.10")));
    ExpectedSender waiting(false);
    EXPECT_FALSE(waiting.accepts(InetAddr(5000, "192.0.2.9")));
}

} // namespace
