#pragma once

#include "gui/VDControl.h"

#include <map>
#include <string>
#include <vector>

namespace guitest {

// An engine behind the exported API's two tables, as VDControl sees it: settings in memory,
// every call recorded as its slot name and arguments. One at a time: the tables' plain
// function pointers reach the live one.
class FakeEngine {
public:
    FakeEngine();
    ~FakeEngine();
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    VdcEntryPoints entryPoints() const;

    // The engine's event callback as vdcStart stored it; false before a start.
    bool raise(int state, int subState, const char* text) const;

    // Each call as "name(arg, arg)"; getters too.
    std::vector<std::string> calls;
    // Calls whose names begin with the prefix, in order.
    std::vector<std::string> callsOf(const std::string& prefix) const;

    bool initFails = false;
    bool startFails = false;
    // Slots (by call name) that answer 0.
    std::vector<std::string> refused;

    std::string configDir;
    std::string logDir;
    int logMode = -1;
    std::string user = "alice@example";
    std::string servers = "ts1.example,ts2.example";
    std::string localAddress = "0.0.0.0";
    std::string version = "9.8.7";
    std::string proxyAddress = "-";
    std::string pacAddress = "-";
    std::string proxyAccount = "-";
    int autoDetect = 1;
    int direct = 0;
    int sipPort = 0;
    int alwaysTunnelMedia = 0;
    int signalingMode = VDC_SIGNALING_AUTO;
    int iceEnabled = 0;

    VdcCallbacks callbacks{};
    void* userData = nullptr;

    static FakeEngine& live();
    int answer(const std::string& call);

private:
    VdcConfigTable config_{};
    VdcStackTable stack_{};
    static FakeEngine* live_;
};

} // namespace guitest
