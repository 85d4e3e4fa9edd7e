#include "sdk/core/ConfigListener.h"

#include "sdk/core/Config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Records its calls into a log shared by all listeners of a test.
class Listener : public ConfigListener {
public:
    Listener(std::string name, unsigned mask, std::vector<std::string>& calls)
        : name(std::move(name)),
          mask(mask),
          calls(calls)
    {
    }

    void onConfigChanged(unsigned changed) override
    {
        calls.push_back(name + ":" + std::to_string(changed));
        if (onCall) {
            onCall();
        }
    }
    unsigned getConfigParamMask() override { return mask; }

    std::string name;
    unsigned mask;
    std::vector<std::string>& calls;
    std::function<void()> onCall;
};

using Calls = std::vector<std::string>;

} // namespace

// Each group of settings reaches exactly the subsystems that listen for it.
TEST(ConfigListener, EachSettingReachesTheSubsystemsThatListenForIt)
{
    Calls calls;
    Listener serviceMode("engine", CP_CLIENT_LOCKED, calls);
    Listener tunnel("tunnel",
                    CP_USER_ID | CP_USER_PASSWORD | CP_USER_PASSWORD_HASH | CP_PROXY_SERVER_ADDRESSES |
                        CP_HTTP_PROXY_ADDRESS | CP_PROXY_AUTO_CONFIG_URL | CP_HTTP_PROXY_CREDENTIALS | CP_AUTO_DETECT |
                        CP_MULTI_CONFIG_MODE,
                    calls);
    Listener stun("stun", CP_PROXY_SERVER_ADDRESSES | CP_LOCAL_ADDRESS | CP_STUN_SERVERS | CP_TURN_SERVERS, calls);
    Listener sip("sip",
                 CP_PROXY_SERVER_ADDRESSES | CP_LOCAL_ADDRESS | CP_LOCAL_SIP_PORT | CP_ALWAYS_TUNNEL_MEDIA |
                     CP_SIGNALING_MODE,
                 calls);
    EXPECT_EQ(tunnel.mask, 0x481CFu);
    EXPECT_EQ(stun.mask, 0x30018u);
    EXPECT_EQ(sip.mask, 0x2238u);

    Config config(true);
    config.addListener(&serviceMode);
    config.addListener(&tunnel);
    config.addListener(&stun);
    config.addListener(&sip);

    struct Row {
        unsigned bit;
        std::vector<const char*> listeners;
    };
    const std::vector<Row> rows = {
        {0x1, {"tunnel"}},
        {0x2, {"tunnel"}},
        {0x4, {"tunnel"}},
        {0x8, {"tunnel", "stun", "sip"}},
        {0x10, {"stun", "sip"}},
        {0x20, {"sip"}},
        {0x40, {"tunnel"}},
        {0x80, {"tunnel"}},
        {0x100, {"tunnel"}},
        {0x200, {"sip"}},
        {0x400, {}},
        {0x800, {}},
        {0x1000, {}},
        {0x2000, {"sip"}},
        {0x4000, {"engine"}},
        {0x8000, {"tunnel"}},
        {0x10000, {"stun"}},
        {0x20000, {"stun"}},
        {0x40000, {"tunnel"}},
        {0x80000, {}},
        {0x100000, {}},
        {0x200000, {}},
        {0x400000, {}},
        {0x800000, {}},
        {0x1000000, {}},
        {0x2000000, {}},
        {0x4000000, {}},
        {0x8000000, {}},
    };
    for (const Row& row : rows) {
        calls.clear();
        config.notifyListeners(row.bit);
        Calls expected;
        for (const char* name : row.listeners) {
            expected.push_back(std::string(name) + ":" + std::to_string(row.bit));
        }
        EXPECT_EQ(calls, expected) << "bit " << row.bit;
    }

    // Setting the account announces three bits at once; every listener gets the whole mask.
    calls.clear();
    config.notifyListeners(CP_USER_ID | CP_USER_PASSWORD | CP_USER_PASSWORD_HASH);
    EXPECT_EQ(calls, Calls{"tunnel:7"});
    calls.clear();
    config.notifyListeners(CP_LOCAL_ADDRESS | CP_CLIENT_LOCKED);
    EXPECT_EQ(calls, (Calls{"engine:16400", "stun:16400", "sip:16400"}));
}

TEST(ConfigListener, MasksOfZeroCallNobody)
{
    Calls calls;
    Listener all("all", 0xFFFFFFFFu, calls);
    Listener none("none", 0, calls);
    Config config(true);
    config.addListener(&all);
    config.addListener(&none);
    config.notifyListeners(0);
    EXPECT_TRUE(calls.empty());
    config.notifyListeners(0xFFFFFFFFu);
    EXPECT_EQ(calls, Calls{"all:4294967295"});
}

TEST(ConfigListener, TwiceRegisteredIsCalledTwiceAndRemovedOnceAtATime)
{
    Calls calls;
    Listener a("a", 1, calls);
    Listener b("b", 1, calls);
    Config config(true);
    config.addListener(&a);
    config.addListener(&b);
    config.addListener(&a);
    config.notifyListeners(1);
    EXPECT_EQ(calls, (Calls{"a:1", "b:1", "a:1"}));

    calls.clear();
    config.removeListener(&a);
    config.notifyListeners(1);
    EXPECT_EQ(calls, (Calls{"b:1", "a:1"}));

    calls.clear();
    config.removeListener(&a);
    config.removeListener(&a); // not registered any more
    config.notifyListeners(1);
    EXPECT_EQ(calls, Calls{"b:1"});
}

// Removing inside a callback neither skips nor repeats anyone; a removed listener is not called.
TEST(ConfigListener, ListenersMayRemoveAndAddListenersFromInsideACallback)
{
    struct Case {
        const char* name;
        std::function<void(Config&, Listener&, Listener&, Listener&, Listener&)> inB;
        Calls expected;
        Calls next;
    };
    const std::vector<Case> cases = {
        {"b removes itself",
         [](Config& c, Listener&, Listener& b, Listener&, Listener&) { c.removeListener(&b); },
         {"a:1", "b:1", "c:1"},
         {"a:1", "c:1"}},
        {"b removes a",
         [](Config& c, Listener& a, Listener&, Listener&, Listener&) { c.removeListener(&a); },
         {"a:1", "b:1", "c:1"},
         {"b:1", "c:1"}},
        {"b removes c",
         [](Config& c, Listener&, Listener&, Listener& l, Listener&) { c.removeListener(&l); },
         {"a:1", "b:1"},
         {"a:1", "b:1"}},
        {"b removes itself and a",
         [](Config& c, Listener& a, Listener& b, Listener&, Listener&) {
             c.removeListener(&b);
             c.removeListener(&a);
         },
         {"a:1", "b:1", "c:1"},
         {"c:1"}},
        {"b adds d",
         [](Config& c, Listener&, Listener&, Listener&, Listener& d) { c.addListener(&d); },
         {"a:1", "b:1", "c:1", "d:1"},
         {"a:1", "b:1", "c:1", "d:1"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Calls calls;
        Listener a("a", 1, calls), b("b", 1, calls), c("c", 1, calls), d("d", 1, calls);
        Config config(true);
        config.addListener(&a);
        config.addListener(&b);
        config.addListener(&c);
        bool once = true;
        b.onCall = [&] {
            if (once) {
                once = false;
                test.inB(config, a, b, c, d);
            }
        };
        config.notifyListeners(1);
        EXPECT_EQ(calls, test.expected);
        calls.clear();
        config.notifyListeners(1);
        EXPECT_EQ(calls, test.next);
    }
}

TEST(ConfigListener, ANotificationInsideACallbackReachesEveryoneOnce)
{
    Calls calls;
    Listener a("a", 0x3, calls), b("b", 0x2, calls);
    Config config(true);
    config.addListener(&a);
    config.addListener(&b);
    a.onCall = [&] {
        a.onCall = nullptr;
        config.removeListener(&a);
        config.notifyListeners(2);
    };
    config.notifyListeners(1);
    EXPECT_EQ(calls, (Calls{"a:1", "b:2"}));
    calls.clear();
    config.notifyListeners(3);
    EXPECT_EQ(calls, Calls{"b:3"});
}
