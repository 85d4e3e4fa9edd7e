#include "sdk/base/vdcSdk.h"

#include "FreshProcess.h"
#include "FunctionTask.h"
#include "NoDescriptorLeft.h"
#include "proxy/PacScriptEngine.h"
#include "sdk/base/Commands.h"
#include "sdk/base/TessaronClient.h"
#include "sdk/core/Config.h"
#include "sdk/core/Event.h"
#include "sdk/core/EventManager.h"
#include "sdk/core/Subsystems.h"
#include "support/TempDir.h"
#include "thread/TimerUtil.h"
#include "util/SigHandler.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <iterator>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int onEngineThread(std::function<int(std::string&)> body)
{
    return TessaronClient::instance()->executeSdkTask(new FunctionTask(std::move(body)));
}

// Raises a status event the way the engine's producers do, on the engine thread.
void raiseEvent(Event::EventState state, const std::string& info)
{
    onEngineThread([state, info](std::string&) {
        Event event(state, Event::NO_FAILURE, info);
        Subsystems::getEventMgr()->notify(&event);
        return 1;
    });
}

// What the engine's initialisation made is gone: the configuration, the log and the commands.
bool engineReleased()
{
    return Subsystems::getCommandHandler() == nullptr && Subsystems::getConfig() == nullptr &&
           Subsystems::getLogHandler() == nullptr;
}

VdcInitParams paramsFor(const testsupport::TempDir& dir, int logMode = 2)
{
    static std::string configDir;
    configDir = dir.str();
    return VdcInitParams{configDir.c_str(), logMode, nullptr, nullptr};
}

void ignoreEvent(void*, VdcEventState, VdcEventSubState, const char*) {}

// The two tables of an engine initialised and started by an application that ignores the
// events; null where that step failed.
struct StartedEngine {
    VdcConfigTable* config = nullptr;
    VdcStackTable* stack = nullptr;
};

StartedEngine initialiseAndStart(VdcInitParams& params)
{
    StartedEngine engine;
    engine.config = do_VdcInitialize(2, 1, &params);
    VdcCallbacks callbacks{ignoreEvent};
    char error[1024] = "";
    engine.stack = vdcStart(&callbacks, nullptr, error, sizeof error);
    return engine;
}

// ---- Before initialisation -----------------------------------------------------------------------

TEST(VdcSdk, CallsBeforeInitialisationAndTheVersionCheck)
{
    runInFreshProcess([](Checks& checks) {
        VdcCallbacks callbacks{ignoreEvent};
        char error[64] = "";
        SCENARIO_CHECK(vdcStart(&callbacks, nullptr, error, sizeof error) == nullptr);
        SCENARIO_CHECK(std::string(error) == "Vdc is not inititalized");
        SCENARIO_CHECK(vdcStart(nullptr, nullptr, error, sizeof error) == nullptr);
        SCENARIO_CHECK(std::string(error) == "Input parameter callback is null");
        // The reason is cut to the buffer and stays terminated.
        char tiny[4] = "xxx";
        vdcStart(nullptr, nullptr, tiny, sizeof tiny);
        SCENARIO_CHECK(std::string(tiny) == "Inp");

        char buffer[100] = "untouched";
        int value = -7;
        VdcEventState state = VDC_NO_STATE_CHANGE;
        SCENARIO_CHECK(vdcGetUser(buffer, sizeof buffer) == 0);
        SCENARIO_CHECK(vdcSetSipPort(5070) == 0);
        SCENARIO_CHECK(vdcGetSipPort(&value) == 0 && value == -7);
        SCENARIO_CHECK(vdcGetStatus(&state) == 0);
        SCENARIO_CHECK(vdcLock() == 0);
        SCENARIO_CHECK(vdcIsLocked(&value) == 0);
        SCENARIO_CHECK(vdcStop() == 1);
        SCENARIO_CHECK(getState() == "VDC_STATE_IDLE");
        SCENARIO_CHECK(vdcGetConfigHandle() == nullptr);
        SCENARIO_CHECK(vdcGetStackHandle(&callbacks, nullptr) == nullptr);
        SCENARIO_CHECK(std::string(buffer) == "untouched");

        testsupport::TempDir dir;
        VdcInitParams params = paramsFor(dir, 0);
        SCENARIO_CHECK(do_VdcInitialize(1, 0, &params) == nullptr);
        SCENARIO_CHECK(vdcInitialize("app", &params) == nullptr);
        SCENARIO_CHECK(!vdcBinaryCompatibleWith(3, 1));
        SCENARIO_CHECK(getState() == "VDC_STATE_IDLE");

        VdcConfigTable* table = do_VdcInitialize(2, 9, &params);
        SCENARIO_CHECK(table != nullptr);
        SCENARIO_CHECK(getState() == "VDC_STATE_INIT");
        SCENARIO_CHECK(do_VdcInitialize(2, 1, &params) == nullptr);
        SCENARIO_CHECK(vdcGetConfigHandle() == table);
        SCENARIO_CHECK(table->unused[0] == nullptr && table->unused[2] == nullptr);
        SCENARIO_CHECK(table->vdcGetVersion(buffer, sizeof buffer) == 1);
        SCENARIO_CHECK(std::string(buffer) == "3.0.0-0078");
        SCENARIO_CHECK(vdcStop() == 1);
        SCENARIO_CHECK(engineReleased());
    });
}

TEST(VdcSdk, EventNames)
{
    struct Case {
        bool subState;
        int value;
        const char* name;
    };
    const std::vector<Case> cases = {
        {false, 0, "VDC_STATE_NOT_RUNNING"},
        {false, 30, "VDC_STATE_CONNECTED"},
        {false, 99, "VDC_NO_STATE_CHANGE"},
        {false, 31, "UNKNOWN"},
        {true, 12, "VDC_SUB_HTTP_PROXY_AUTH_DATA_MISSING"},
        {true, 13, "UNKNOWN"},
        {true, 19, "UNKNOWN"},
        {true, 21, "UNKNOWN"},
        {true, 100, "VDC_SUB_FIREWALL_DETECTION_COMPLETE"},
    };
    for (const Case& c : cases) {
        char buffer[44];
        if (c.subState) {
            vdcConvertEventSubState(buffer, c.value);
        } else {
            vdcConvertEventState(buffer, c.value);
        }
        EXPECT_STREQ(buffer, c.name) << c.value;
    }
}

TEST(VdcSdk, SharedLibraryExportsTheApiNames)
{
    std::string library = std::string(VDC_BINARY_DIR) + "/libvdcSdk.so";
    ASSERT_TRUE(std::filesystem::exists(library)) << library;
    ASSERT_EQ(std::system("command -v nm > /dev/null"), 0) << "nm is missing: install binutils";

    auto symbols = [&](const char* options) {
        std::string command = "nm " + std::string(options) + " --defined-only " + library;
        std::string out;
        FILE* pipe = ::popen(command.c_str(), "r");
        char line[1024];
        while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
            out += line;
        }
        if (pipe != nullptr) {
            ::pclose(pipe);
        }
        return out;
    };
    std::string plain = symbols("-D");
    for (const char* name : {"do_VdcInitialize", "vdcStart", "vdcGetStackHandle", "vdcGetConfigHandle",
                             "vdcConvertEventState", "vdcConvertEventSubState"}) {
        EXPECT_NE(plain.find(std::string(" T ") + name + "\n"), std::string::npos) << name;
    }
    std::string demangled = symbols("-DC");
    for (const char* name :
         {"vdcInitialize(char const*, VdcInitParams*)", "doVdcInitialize(char const*, VdcInitParams*)",
          "vdcBinaryCompatibleWith(int, int)", "getState[abi:cxx11]()", "vdcGetTunnelUser(char*, int)",
          "vdcSetTunnelUser(char const*, char const*)", "vdcGetEnableMultiTcpOnAudio(int*)",
          "vdcSetEnableMultiTcpOnAudio(int)", "vdcGetEnableMultiTcpOnVideo(int*)", "vdcSetEnableMultiTcpOnVideo(int)",
          "vdcGetMultiTcpConfigMode(VdcMultiTcpConfigMode*)", "vdcSetMultiTcpConfigMode(VdcMultiTcpConfigMode)",
          "vdcGetUser(char*, int)", "vdcStop()", "vdcIsLocked(int*)"}) {
        EXPECT_NE(demangled.find(name), std::string::npos) << name;
    }
}

// ---- A whole life ---------------------------------------------------------------------------------

struct EventLog {
    std::mutex mutex;
    std::vector<std::string> infos;
    int callbackChecksFailed = 0;
    bool throwOnFirst = true;
};

void recordEvent(void* userData, VdcEventState, VdcEventSubState, const char* info)
{
    auto* log = static_cast<EventLog*>(userData);
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(log->mutex);
        log->infos.push_back(info);
        first = log->infos.size() == 1;
    }
    // On the engine thread the calls run directly, without a hand-over.
    char buffer[256];
    int value = -1;
    bool ok = vdcSetStunServerAddresses("127.0.0.6:3478") == 1 &&
              vdcGetStunServerAddresses(buffer, sizeof buffer) == 1 && std::string(buffer) == "127.0.0.6:3478" &&
              vdcGetSipPort(&value) == 1 && vdcIsLocked(&value) == 1;
    if (!ok) {
        std::lock_guard<std::mutex> lock(log->mutex);
        ++log->callbackChecksFailed;
    }
    if (first && log->throwOnFirst) {
        throw std::runtime_error("the application's callback failed");
    }
}

TEST(VdcSdk, InitialiseStartConfigureAndStop)
{
    runInFreshProcess([](Checks& checks) {
        testsupport::TempDir dir;
        VdcInitParams params = paramsFor(dir);
        VdcConfigTable* config = do_VdcInitialize(2, 1, &params);
        SCENARIO_CHECK(config != nullptr);

        // Before the start every call runs on this thread.
        SCENARIO_CHECK(config->vdcSetSipPort(5070) == 1);
        SCENARIO_CHECK(config->vdcSetSignalHandlerMask(VDC_SIGNAL_SIGPIPE) == 0);
        SCENARIO_CHECK(vdcLock() == 1);

        EventLog events;
        VdcCallbacks callbacks{recordEvent};
        char error[1024] = "";
        VdcStackTable* stack = vdcStart(&callbacks, &events, error, sizeof error);
        SCENARIO_CHECK(stack != nullptr);
        SCENARIO_CHECK(getState() == "VDC_STATE_STARTED");
        SCENARIO_CHECK(vdcGetStackHandle(&callbacks, &events) == stack);

        // Came up locked, as saved before the start.
        int locked = -1;
        SCENARIO_CHECK(stack->vdcIsLocked(&locked) == 1 && locked == 1);
        SCENARIO_CHECK(stack->vdcUnlock() == 1);
        SCENARIO_CHECK(stack->vdcIsLocked(&locked) == 1 && locked == 0);
        SCENARIO_CHECK(stack->vdcLock() == 1);
        SCENARIO_CHECK(stack->vdcIsLocked(&locked) == 1 && locked == 1);
        VdcEventState state = VDC_NO_STATE_CHANGE;
        // Locked: the tunnel manager answers "failed".
        SCENARIO_CHECK(stack->vdcGetStatus(&state) == 1);
        SCENARIO_CHECK(state == VDC_STATE_FAILED);

        // Handed over to the engine thread.
        int port = 0;
        SCENARIO_CHECK(config->vdcGetSipPort(&port) == 1 && port == 5070);
        SCENARIO_CHECK(config->vdcSetSignalHandlerMask(VDC_SIGNAL_SIGPIPE) == 1);
        // Numeric servers: the STUN manager then looks nothing up in the DNS.
        SCENARIO_CHECK(config->vdcSetProxyServerAddresses("127.0.0.5") == 1);
        char nine[9] = "xy";
        SCENARIO_CHECK(config->vdcGetProxyServerAddresses(nine, sizeof nine) == 0);
        SCENARIO_CHECK(std::string(nine) == "xy");
        char ten[10] = "";
        SCENARIO_CHECK(config->vdcGetProxyServerAddresses(ten, sizeof ten) == 1);
        SCENARIO_CHECK(std::string(ten) == "127.0.0.5");

        SCENARIO_CHECK(config->vdcSetHttpProxyAddress("127.0.0.7:3128") == 1);
        int autoDetect = -1;
        int direct = -1;
        char address[64] = "a";
        char pac[64] = "p";
        char user[2] = "u"; // "-" needs two bytes: fits
        SCENARIO_CHECK(config->vdcGetHttpProxySettings(&autoDetect, &direct, address, 64, pac, 64, user, 2) == 1);
        SCENARIO_CHECK(std::string(address) == "127.0.0.7:3128" && std::string(pac) == "-" && direct == 0 &&
                       autoDetect == 0);
        char shortAddress[8] = "a";
        char pac2[64] = "p";
        SCENARIO_CHECK(config->vdcGetHttpProxySettings(&autoDetect, &direct, shortAddress, 8, pac2, 64, user, 2) == 0);
        SCENARIO_CHECK(std::string(shortAddress) == "a" && std::string(pac2) == "p");

        // Signalling mode: out-of-range values are refused; an unknown stored text reads as auto.
        VdcSignalingMode mode = VDC_SIGNALING_UDP;
        SCENARIO_CHECK(config->vdcSetSignalingMode(static_cast<VdcSignalingMode>(4)) == 0);
        SCENARIO_CHECK(config->vdcSetSignalingMode(VDC_SIGNALING_TUNNELED) == 1);
        SCENARIO_CHECK(config->vdcGetSignalingMode(&mode) == 1 && mode == VDC_SIGNALING_TUNNELED);
        onEngineThread(
            [](std::string& reply) { return Subsystems::getCommandHandler()->setSignalingMode("sip", reply); });
        SCENARIO_CHECK(config->vdcGetSignalingMode(&mode) == 1 && mode == VDC_SIGNALING_AUTO);

        // Log levels: 77 is DEBUG; refused and unnamed levels report failure.
        SCENARIO_CHECK(config->vdcSetLogLevel(VDC_LOG_ALL) == 1);
        SCENARIO_CHECK(config->vdcSetLogLevel(static_cast<VdcLogLevel>(5)) == 0);
        SCENARIO_CHECK(config->vdcSetLogLevel(static_cast<VdcLogLevel>(-1)) == 0);
        SCENARIO_CHECK(config->vdcSetLogGroups("SDK,CLI") == 1);

        char active[64] = "";
        SCENARIO_CHECK(config->vdcFindActiveLocalIPAddress(active, sizeof active) == 1);
        SCENARIO_CHECK(std::strlen(active) >= 7);
        // The STUN manager runs; its first answer comes with the discovery's first result.
        char firewall[64] = "untouched";
        SCENARIO_CHECK(config->vdcGetFirewallType(firewall, sizeof firewall) == 1);
        SCENARIO_CHECK(std::string(firewall) == "Unknown" || std::string(firewall) == "UdpBlocked");
        // The tunnel manager runs, without a control tunnel.
        SCENARIO_CHECK(config->vdcGetLocalTunnelPort(&port) == 1 && port == 0);

        // Status events: the callback may call the API, and one that throws stops nothing.
        raiseEvent(Event::CONNECTING, "first");
        raiseEvent(Event::CONNECTED, "second");
        // The engine's own events (the SIP proxy's tunnel, say) come in between.
        std::vector<std::string> raised;
        std::copy_if(events.infos.begin(), events.infos.end(), std::back_inserter(raised),
                     [](const std::string& info) { return info == "first" || info == "second"; });
        SCENARIO_CHECK(raised == (std::vector<std::string>{"first", "second"}));
        SCENARIO_CHECK(events.callbackChecksFailed == 0);

        SCENARIO_CHECK(stack->vdcStop() == 1);
        SCENARIO_CHECK(getState() == "VDC_STATE_STOPPED");
        SCENARIO_CHECK(stack->vdcStop() == 1);
        SCENARIO_CHECK(config->vdcGetSipPort(&port) == 0);
        SCENARIO_CHECK(stack->vdcLock() == 0);
        SCENARIO_CHECK(stack->vdcGetStatus(&state) == 0);
        SCENARIO_CHECK(vdcStart(&callbacks, &events, error, sizeof error) == nullptr);

        // Saved: what was set, and the log in the folder the engine chose.
        Config saved(false);
        SCENARIO_CHECK(saved.initializeConfig(dir.str()));
        SCENARIO_CHECK(saved.getLocalSipPort() == 5070);
        SCENARIO_CHECK(saved.getClientLocked());
        SCENARIO_CHECK(saved.getStunServers() == "127.0.0.6:3478");
        SCENARIO_CHECK(saved.getHttpProxyAddress() == "127.0.0.7:3128");
        SCENARIO_CHECK(saved.getLogLevel() == "DEBUG");
        SCENARIO_CHECK(std::filesystem::exists(dir.file("logs/vdclient0.log")));
    });
}

TEST(VdcSdk, AProxyUrlWithAPasswordIsRefusedAndNoUrlPasswordIsLogged)
{
    runInFreshProcess([](Checks& checks) {
        testsupport::TempDir dir;
        VdcInitParams params = paramsFor(dir);
        StartedEngine engine = initialiseAndStart(params);
        SCENARIO_CHECK(engine.stack != nullptr);
        SCENARIO_CHECK(engine.config->vdcSetLogGroups("ALL") == 1);
        SCENARIO_CHECK(engine.config->vdcSetLogLevel(VDC_LOG_DEBUG) == 1);
        SCENARIO_CHECK(engine.config->vdcSetHttpProxyAddress("http://user:secret@proxy.example:3128") == 0);
        // A script URL too: the password would sit in clear in the file and in the settings shown.
        SCENARIO_CHECK(engine.config->vdcSetHttpProxyPAC("http://user:secret@pac.example/proxy.pac") == 0);
        SCENARIO_CHECK(engine.stack->vdcStop() == 1);
        std::string log = dir.read("logs/vdclient0.log");
        SCENARIO_CHECK(log.find("setHttpProxyAddress") != std::string::npos);
        SCENARIO_CHECK(log.find("secret") == std::string::npos);
        SCENARIO_CHECK(dir.read("vdclient.cfg").find("proxy.example") == std::string::npos);
        SCENARIO_CHECK(dir.read("vdclient.cfg").find("secret") == std::string::npos);
    });
}

TEST(VdcSdk, FourApplicationThreadsGetWhatTheySet)
{
    runInFreshProcess([](Checks& checks) {
        testsupport::TempDir dir;
        VdcInitParams params = paramsFor(dir, 0);
        const StartedEngine engine = initialiseAndStart(params);
        VdcConfigTable* config = engine.config;
        VdcStackTable* stack = engine.stack;
        SCENARIO_CHECK(config != nullptr && stack != nullptr);

        const int rounds = 150;
        std::atomic<int> wrong{0};
        auto expect = [&](bool ok) {
            if (!ok) {
                ++wrong;
            }
        };
        // Each thread owns one setting, so every value it reads back must be its own.
        std::vector<std::function<void(int)>> owners = {
            [&](int round) {
                int port = 0;
                expect(config->vdcSetSipPort(6000 + round) == 1);
                expect(config->vdcGetSipPort(&port) == 1 && port == 6000 + round);
            },
            [&](int round) {
                // Numeric: the STUN manager that follows the change looks nothing up in the DNS.
                std::string servers = "127.0.0.1:" + std::to_string(20000 + round);
                char buffer[64];
                expect(config->vdcSetStunServerAddresses(servers.c_str()) == 1);
                expect(config->vdcGetStunServerAddresses(buffer, sizeof buffer) == 1 && servers == buffer);
            },
            [&](int round) {
                std::string address = "10.0.0." + std::to_string(round % 250 + 1);
                char buffer[64];
                expect(config->vdcSetLocalMediaAddress(address.c_str()) == 1);
                expect(config->vdcGetLocalMediaAddress(buffer, sizeof buffer) == 1 && address == buffer);
            },
            [&](int round) {
                int on = -1;
                expect(config->vdcSetIceEnabled(round % 2) == 1);
                expect(config->vdcGetIceEnabled(&on) == 1 && on == round % 2);
                expect(config->vdcSetTurnEnabled(1 - round % 2) == 1);
                expect(config->vdcGetTurnEnabled(&on) == 1 && on == 1 - round % 2);
            },
        };
        std::vector<std::thread> threads;
        for (auto& owner : owners) {
            threads.emplace_back([&, owner] {
                char version[32];
                for (int round = 0; round < rounds; ++round) {
                    owner(round);
                    expect(config->vdcGetVersion(version, sizeof version) == 1 && std::string(version) == "3.0.0-0078");
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        SCENARIO_CHECK(wrong.load() == 0);
        SCENARIO_CHECK(stack->vdcStop() == 1);
    });
}

// Ends the scenario's process when a step hangs, so that the test fails instead of waiting for
// the test runner's time-out.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : guard([this, limit] {
              std::unique_lock<std::mutex> lock(mutex);
              if (!changed.wait_for(lock, limit, [this] { return done; })) {
                  std::fprintf(stderr, "hung: the scenario did not finish within %lld s\n",
                               static_cast<long long>(limit.count()));
                  std::_Exit(3);
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        changed.notify_all();
        guard.join();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::thread guard;
};

// Initialised on a fresh directory without logging, in a scenario that ends itself when it hangs.
struct InitialisedEngine {
    Watchdog watchdog{std::chrono::seconds(60)};
    testsupport::TempDir dir;
    VdcInitParams params = paramsFor(dir, 0);
    VdcConfigTable* config = do_VdcInitialize(2, 1, &params);
};

// One round of calls through both tables, as a busy application makes them; the number of
// calls that succeeded.
int callBothTables(VdcConfigTable* config, VdcStackTable* stack, int round)
{
    char buffer[128];
    int value = 0;
    VdcEventState state = VDC_NO_STATE_CHANGE;
    int succeeded = 0;
    succeeded += config->vdcSetSipPort(6000 + round % 1000);
    succeeded += config->vdcGetSipPort(&value);
    succeeded += config->vdcSetStunServerAddresses(round % 2 == 0 ? "127.0.0.1:3478" : "127.0.0.2:3478");
    succeeded += config->vdcGetStunServerAddresses(buffer, sizeof buffer);
    succeeded += config->vdcGetVersion(buffer, sizeof buffer);
    succeeded += config->vdcSetIceEnabled(round % 2);
    succeeded += stack->vdcGetStatus(&state);
    succeeded += stack->vdcIsLocked(&value);
    if (round % 16 == 0) {
        succeeded += round % 32 == 0 ? stack->vdcLock() : stack->vdcUnlock();
    }
    return succeeded;
}

TEST(VdcSdk, StopWhileApplicationThreadsCallBothTables)
{
    runInFreshProcess([](Checks& checks) {
        Watchdog watchdog(std::chrono::seconds(60));
        testsupport::TempDir dir;
        VdcInitParams params = paramsFor(dir, 0);
        const StartedEngine engine = initialiseAndStart(params);
        SCENARIO_CHECK(engine.config != nullptr && engine.stack != nullptr);
        if (engine.stack == nullptr) {
            return;
        }

        const int callers = 8;
        std::atomic<int> calling{0};
        std::atomic<bool> stopped{false};
        std::atomic<int> succeededAfterStop{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < callers; ++t) {
            threads.emplace_back([&] {
                int round = 0;
                for (; !stopped; ++round) {
                    callBothTables(engine.config, engine.stack, round);
                    if (round == 0) {
                        ++calling;
                    }
                }
                // vdcStop has returned: every call now answers 0.
                for (int after = 0; after < 20; ++after, ++round) {
                    succeededAfterStop += callBothTables(engine.config, engine.stack, round);
                }
            });
        }
        while (calling < callers) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

        int stopResult = 0;
        std::thread stopper([&] {
            stopResult = engine.stack->vdcStop();
            stopped = true;
        });
        stopper.join();
        for (std::thread& thread : threads) {
            thread.join();
        }
        SCENARIO_CHECK(stopResult == 1);
        SCENARIO_CHECK(succeededAfterStop.load() == 0);
        SCENARIO_CHECK(getState() == "VDC_STATE_STOPPED");
    });
}

// ---- Failures ---------------------------------------------------------------------------------------

class PipeSubscriber : public SigHandler {
public:
    void onSignal(int) override {}
};

TEST(VdcSdk, AFailedStartReturnsTheReasonAndLeavesTheSettingsUsable)
{
    runInFreshProcess([](Checks& checks) {
        InitialisedEngine engine;
        VdcConfigTable* config = engine.config;
        SCENARIO_CHECK(config != nullptr);

        // SIGPIPE has a subscriber already: the engine cannot set up its signal handling.
        PipeSubscriber other;
        other.setSignalHandlerMask(SigHandler::SIG_PIPE);
        SCENARIO_CHECK(other.open());

        VdcCallbacks callbacks{ignoreEvent};
        char error[1024] = "";
        SCENARIO_CHECK(vdcStart(&callbacks, nullptr, error, sizeof error) == nullptr);
        SCENARIO_CHECK(std::string(error) == "Failed to start Vdc: Could not register signal handlers");
        SCENARIO_CHECK(vdcStart(&callbacks, nullptr, error, sizeof error) == nullptr);
        SCENARIO_CHECK(std::string(error) == "Unable to start VDC (in error state)");

        int port = 0;
        SCENARIO_CHECK(config->vdcSetSipPort(5099) == 1);
        SCENARIO_CHECK(config->vdcGetSipPort(&port) == 1 && port == 5099);
        SCENARIO_CHECK(vdcStop() == 1);
        SCENARIO_CHECK(engineReleased());
    });
}

TEST(VdcSdk, WithoutADescriptorForTheWakeUpSocketTheStartFailsWithTheReason)
{
    if (NoDescriptorLeft::sanitizerNeedsDescriptors()) {
        GTEST_SKIP() << "the sanitizers' own checks need free descriptors";
    }
    runInFreshProcess([](Checks& checks) {
        InitialisedEngine engine;
        VdcConfigTable* config = engine.config;
        SCENARIO_CHECK(config != nullptr);

        VdcCallbacks callbacks{ignoreEvent};
        char error[1024] = "";
        {
            NoDescriptorLeft exhausted;
            SCENARIO_CHECK(vdcStart(&callbacks, nullptr, error, sizeof error) == nullptr);
            SCENARIO_CHECK(getState() == "VDC_STATE_ERROR");
        }
        SCENARIO_CHECK(std::string(error) == "Failed to start Vdc: Could not open the wake-up socket: " +
                                                 std::string(strerrordesc_np(EMFILE)));
        // Nothing runs that could not be stopped: the settings work directly, and the stop returns.
        int port = 0;
        SCENARIO_CHECK(config->vdcSetSipPort(5098) == 1);
        SCENARIO_CHECK(config->vdcGetSipPort(&port) == 1 && port == 5098);
        SCENARIO_CHECK(vdcStop() == 1);
    });
}

TEST(VdcSdk, AStopWhileTheEngineStartsEndsTheStart)
{
    runInFreshProcess([](Checks& checks) {
        InitialisedEngine engine;
        VdcConfigTable* config = engine.config;
        SCENARIO_CHECK(config != nullptr);

        VdcStackTable* stack = nullptr;
        std::thread starter([&] {
            VdcCallbacks callbacks{ignoreEvent};
            char error[1024] = "";
            stack = vdcStart(&callbacks, nullptr, error, sizeof error);
        });
        while (getState() == "VDC_STATE_INIT") {
            std::this_thread::yield();
        }
        SCENARIO_CHECK(vdcStop() == 1);
        starter.join();
        // Whichever came first, the engine does not run on: every call answers 0 now.
        int port = 0;
        SCENARIO_CHECK(getState() == "VDC_STATE_STOPPED");
        SCENARIO_CHECK(config->vdcGetSipPort(&port) == 0);
        SCENARIO_CHECK(stack == nullptr || stack->vdcLock() == 0);
    });
}

// A stop that arrives while vdcInitialize still loads the configuration: issued from the log
// callback on the initialising thread itself, or by another thread the callback waits for.
std::atomic<bool> stopFromAnotherThread{false};
std::atomic<bool> stopIssued{false};
std::atomic<int> stopDuringInit{-1};
void stopOnFirstLine(const char*)
{
    if (stopIssued.exchange(true)) {
        return;
    }
    if (stopFromAnotherThread) {
        std::thread([] { stopDuringInit = vdcStop(); }).join();
    } else {
        stopDuringInit = vdcStop();
    }
}

TEST(VdcSdk, AStopWhileInitialisingEndsTheInitialisationAndReleasesTheEngine)
{
    for (bool fromAnotherThread : {false, true}) {
        SCOPED_TRACE(fromAnotherThread ? "stop from another thread" : "stop on the initialising thread");
        runInFreshProcess([fromAnotherThread](Checks& checks) {
            Watchdog watchdog(std::chrono::seconds(60));
            stopFromAnotherThread = fromAnotherThread;
            testsupport::TempDir dir;
            VdcInitParams params = paramsFor(dir, 1);
            params.logCallback = stopOnFirstLine;
            SCENARIO_CHECK(do_VdcInitialize(2, 1, &params) == nullptr);
            SCENARIO_CHECK(stopDuringInit.load() == 1);
            SCENARIO_CHECK(getState() == "VDC_STATE_STOPPED");
            SCENARIO_CHECK(engineReleased());

            // Nothing works after the stop, and nothing is left to stop.
            int port = 0;
            SCENARIO_CHECK(vdcGetConfigHandle() == nullptr);
            SCENARIO_CHECK(vdcSetSipPort(5070) == 0);
            SCENARIO_CHECK(vdcGetSipPort(&port) == 0);
            VdcCallbacks callbacks{ignoreEvent};
            char error[1024] = "";
            SCENARIO_CHECK(vdcStart(&callbacks, nullptr, error, sizeof error) == nullptr);
            SCENARIO_CHECK(vdcStop() == 1);
        });
    }
}

// The engine thread's first log line, written before its reactor exists, tries to stop: the
// engine thread cannot wait for itself, so that stop is refused.
std::thread::id applicationThread;
std::atomic<int> stopFromEngineThread{-1};
void stopOnFirstEngineLine(const char*)
{
    int notYet = -1; // the stop's own lines come back here
    if (std::this_thread::get_id() != applicationThread && stopFromEngineThread.compare_exchange_strong(notYet, 0)) {
        stopFromEngineThread = vdcStop();
    }
}

TEST(VdcSdk, AStopFromTheEngineThreadIsRefusedFromItsFirstLine)
{
    runInFreshProcess([](Checks& checks) {
        Watchdog watchdog(std::chrono::seconds(60));
        applicationThread = std::this_thread::get_id();
        testsupport::TempDir dir;
        VdcInitParams params = paramsFor(dir, 1);
        params.logCallback = stopOnFirstEngineLine;
        const StartedEngine engine = initialiseAndStart(params);
        SCENARIO_CHECK(stopFromEngineThread.load() == 0);
        SCENARIO_CHECK(engine.stack != nullptr);
        SCENARIO_CHECK(getState() == "VDC_STATE_STARTED");
        SCENARIO_CHECK(vdcStop() == 1);
        SCENARIO_CHECK(getState() == "VDC_STATE_STOPPED");
    });
}

// A stop from the log callback of another call on the same thread: it would wait for that call
// to leave, which cannot happen before the stop returns, so it is refused.
std::atomic<int> stopInsideACall{-1};
void stopInsideSetSipPort(const char* line)
{
    int notYet = -1;
    if (std::string(line).find("Client configuration: 5070") != std::string::npos &&
        stopInsideACall.compare_exchange_strong(notYet, 0)) {
        stopInsideACall = vdcStop();
    }
}

TEST(VdcSdk, AStopFromInsideAnotherCallOnTheSameThreadIsRefused)
{
    runInFreshProcess([](Checks& checks) {
        Watchdog watchdog(std::chrono::seconds(60));
        testsupport::TempDir dir;
        VdcInitParams params = paramsFor(dir, 1);
        params.logCallback = stopInsideSetSipPort;
        const StartedEngine engine = initialiseAndStart(params);
        SCENARIO_CHECK(engine.stack != nullptr);
        SCENARIO_CHECK(engine.config->vdcSetLogGroups("ALL") == 1);
        SCENARIO_CHECK(engine.config->vdcSetLogLevel(VDC_LOG_INFO) == 1);
        SCENARIO_CHECK(engine.config->vdcSetSipPort(5070) == 1);
        SCENARIO_CHECK(stopInsideACall.load() == 0);
        SCENARIO_CHECK(getState() == "VDC_STATE_STARTED");
        SCENARIO_CHECK(vdcStop() == 1);
    });
}

TEST(VdcSdk, AnEngineThatStoppedByItselfAnswersZeroUntilStopped)
{
    runInFreshProcess([](Checks& checks) {
        testsupport::TempDir dir;
        VdcInitParams params = paramsFor(dir, 0);
        const StartedEngine engine = initialiseAndStart(params);
        VdcConfigTable* config = engine.config;
        SCENARIO_CHECK(engine.stack != nullptr);

        onEngineThread([](std::string&) { return Subsystems::shutdown(0); });
        int port = 0;
        for (int i = 0; i < 500 && config->vdcGetSipPort(&port) != 0; ++i) {
            usleep(10000);
        }
        SCENARIO_CHECK(config->vdcGetSipPort(&port) == 0);
        SCENARIO_CHECK(config->vdcSetSipPort(5080) == 0);
        SCENARIO_CHECK(vdcStop() == 1);
    });
}

// A PAC script that never ends holds the engine thread for its whole budget; a stop must not
// wait for that.
TEST(VdcSdk, AStopEndsAPacScriptTheEngineThreadRuns)
{
    runInFreshProcess([](Checks& checks) {
        using Clock = std::chrono::steady_clock;
        Watchdog watchdog(std::chrono::seconds(60));
        testsupport::TempDir dir;
        VdcInitParams params = paramsFor(dir, 0);
        const StartedEngine engine = initialiseAndStart(params);
        SCENARIO_CHECK(engine.stack != nullptr);

        std::atomic<bool> running{false};
        Clock::time_point ended;
        PacScriptEngine::Outcome outcome = PacScriptEngine::Outcome::STRING;
        std::thread caller([&] {
            onEngineThread([&](std::string&) {
                PacScriptEngine pac(&TimerUtil::gettimeofday);
                if (!pac.start())
                    return 0;
                running = true;
                outcome = pac.evaluate("while (true) {}", "loop.pac").outcome;
                ended = Clock::now();
                return 1;
            });
        });
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        while (!running && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        SCENARIO_CHECK(running.load());
        const Clock::time_point asked = Clock::now();
        SCENARIO_CHECK(vdcStop() == 1);
        caller.join();
        SCENARIO_CHECK(outcome == PacScriptEngine::Outcome::STOPPED);
        SCENARIO_CHECK(ended - asked < std::chrono::milliseconds(200));
        // The rest of the stop (managers, log) is not this test's; still far below the budget.
        SCENARIO_CHECK(Clock::now() - asked < PacScriptEngine::BUDGET / 2);
    });
}

// ---- Log modes and the configuration directory ----------------------------------------------------

std::atomic<int> callbackLines{0};
void countLine(const char*)
{
    ++callbackLines;
}

TEST(VdcSdk, LogModeOneSendsEveryLineToTheCallbackAndNoneToAFile)
{
    runInFreshProcess([](Checks& checks) {
        testsupport::TempDir dir;
        VdcInitParams params = paramsFor(dir, 1);
        params.logCallback = countLine;
        SCENARIO_CHECK(do_VdcInitialize(2, 1, &params) != nullptr);
        SCENARIO_CHECK(callbackLines.load() > 0);
        SCENARIO_CHECK(!std::filesystem::exists(dir.file("logs")));
        vdcStop();
    });
}

TEST(VdcSdk, WithoutAConfigurationDirectoryNothingIsSaved)
{
    runInFreshProcess([](Checks& checks) {
        testsupport::TempDir dir;
        SCENARIO_CHECK(::chdir(dir.str().c_str()) == 0);
        VdcInitParams params{nullptr, 0, nullptr, nullptr};
        const StartedEngine engine = initialiseAndStart(params);
        VdcConfigTable* config = engine.config;
        SCENARIO_CHECK(config != nullptr && engine.stack != nullptr);
        int port = 0;
        SCENARIO_CHECK(config->vdcSetSipPort(5090) == 1);
        SCENARIO_CHECK(config->vdcGetSipPort(&port) == 1 && port == 5090);
        SCENARIO_CHECK(vdcStop() == 1);
        SCENARIO_CHECK(std::filesystem::is_empty(dir.path()));
    });
}

} // namespace
