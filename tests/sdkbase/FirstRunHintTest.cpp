/*
 * Writes a small configuration file into a fresh temporary directory for each case, loads it into
 * a Config and compares the whole hint line built from it with the expected text.
 */
#include "sdk/base/FirstRunHint.h"

#include "sdk/core/Config.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace {

struct HintCase {
    const char* name;
    const char* file;
    const char* missing; // empty: no hint
};

// The hint names what is missing of the servers and the account, in one line with the file; a
// password hash counts as the password.
TEST(FirstRunHint, NamesTheMissingServerAndAccountSettingsAndTheFile)
{
    // The names are expected in a fixed order, servers before user before password, separated by a
    // comma and a space; with only the servers set, the rest is "userId, userPassword".
    const HintCase cases[] = {
        {"empty folder", "", "proxyServerAddresses, userId, userPassword"},
        {"servers only", "[Tunnel]\nproxyServerAddresses=a.example\n", "userId, userPassword"},
        {"no password", "[Tunnel]\nproxyServerAddresses=a.example\nuserId=alice\n", "userPassword"},
        {"all set", "[Tunnel]\nproxyServerAddresses=a.example\nuserId=alice\nuserPassword=pw\n", ""},
        {"hash only", "[Tunnel]\nproxyServerAddresses=a.example\nuserId=alice\nuserPasswordHash=00ff\n", ""},
        {"account without servers", "[Tunnel]\nuserId=alice\nuserPasswordHash=00ff\n", "proxyServerAddresses"},
    };
    for (const HintCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        // The empty folder case writes no file: initializeConfig must still succeed, and the hint
        // names the path where the file belongs.
        if (*c.file != '\0')
            dir.write("vdclient.cfg", c.file);
        Config config(false);
        ASSERT_TRUE(config.initializeConfig(dir.str()));
        const std::string expected = *c.missing == '\0'
                                         ? std::string()
                                         : "Not set yet in " + dir.str() + "/vdclient.cfg: [Tunnel] " + c.missing +
                                               " (the service's tunnel servers and your account on it; set them "
                                               "there while the engine is stopped)";
        EXPECT_EQ(FirstRunHint::missingSettings(config), expected);
    }
    // Built with true and never initialised, this Config has no servers or account either, yet no
    // hint is expected.
    Config withoutFile(true);
    EXPECT_EQ(FirstRunHint::missingSettings(withoutFile), "");
}

} // namespace
