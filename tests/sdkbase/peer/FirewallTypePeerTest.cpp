#include "sdk/base/vdcSdk.h"

#include "../FreshProcess.h"
#include "stun/peer/StunResponder.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

void ignoreEvent(void*, VdcEventState, VdcEventSubState, const char*) {}

// What the firewall-type getter answers, polled until it is `wanted` or the time is up.
std::string firewallTypeOnceItIs(VdcConfigTable* config, const std::string& wanted, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char text[64] = "";
    while (std::chrono::steady_clock::now() < deadline) {
        if (config->vdcGetFirewallType(text, sizeof text) == 1 && wanted == text)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return text;
}

} // namespace

// An application starts the engine with the STUN server set; once discovery has run, the
// firewall type of the configuration table names what the server's answers show.
TEST(FirewallType, TheEngineAnswersTheNatTypeItsStunManagerDiscovered)
{
    runInFreshProcess([](Checks& checks) {
        // Test II answered from the other address and port, and the mapped address is our own:
        // nothing between us and the server.
        stunpeer::StunResponder responder;
        SCENARIO_CHECK(responder.error().empty());
        testsupport::TempDir dir;
        const std::string configDir = dir.str();
        VdcInitParams params{configDir.c_str(), 2, nullptr, nullptr};
        VdcConfigTable* config = do_VdcInitialize(2, 1, &params);
        SCENARIO_CHECK(config != nullptr);
        SCENARIO_CHECK(config->vdcSetStunServerAddresses(responder.primary().c_str()) == 1);
        VdcCallbacks callbacks{ignoreEvent};
        char error[256] = "";
        VdcStackTable* stack = vdcStart(&callbacks, nullptr, error, sizeof error);
        SCENARIO_CHECK(stack != nullptr);
        if (stack == nullptr)
            return;
        SCENARIO_CHECK(firewallTypeOnceItIs(config, "OpenInternet", std::chrono::seconds(10)) == "OpenInternet");
        SCENARIO_CHECK(stack->vdcStop() == 1);
        // Stopped: no STUN manager to ask.
        char text[64] = "untouched";
        SCENARIO_CHECK(config->vdcGetFirewallType(text, sizeof text) == 0);
    });
}
