#pragma once

#include "sdk/base/vdcSdk.h"
#include "sdkbase/peer/StatusEventLog.h"
#include "support/PortBlock.h"
#include "support/TempDir.h"

#include <functional>
#include <string>

class ControlTunnelListener;

namespace enginepeer {

// What an engine needs to tunnel to the test server on loopback.
struct TunnelEngineSettings {
    int serverPort = 0;
    std::string realm;
    std::string user;
    std::string password; // the configuration file gets its hash only
    int keepAliveMs = 0;  // 0: the default
    bool disableTunnelRedirect = false;
    // "127.0.0.1:port" for a road through an HTTP proxy; empty for the direct road.
    std::string httpProxy;
    std::string proxyUser;
    std::string proxyPassword;
};

// An engine initialised and started through the exported API, the way an application does,
// with a configuration folder of its own whose file points the tunnel at the test server and
// discovery at a loopback port that never answers (so no UDP is found). Once per process.
class TunnelEngine {
public:
    explicit TunnelEngine(const TunnelEngineSettings& settings);
    ~TunnelEngine();
    TunnelEngine(const TunnelEngine&) = delete;
    TunnelEngine& operator=(const TunnelEngine&) = delete;

    // Empty when the engine is initialised.
    const std::string& error() const { return error_; }
    bool start();
    // Asks the tunnel manager for the control tunnel on the engine thread.
    bool requestTunnel(ControlTunnelListener* listener);
    bool stop();

    // Runs the body on the engine thread and answers its result.
    static int onEngineThread(std::function<int(std::string&)> body);

    VdcConfigTable* config() const { return config_; }
    VdcStackTable* stack() const { return stack_; }
    StatusEventLog& events() { return events_; }
    // The configuration file as the engine left it.
    std::string savedConfig() const { return dir_.read("vdclient.cfg"); }
    // The last lines of the engine's log files, for failure reports.
    std::string logTail(size_t bytes = 6000) const;

private:
    std::string configText(const TunnelEngineSettings& settings) const;

    testsupport::TempDir dir_;
    // The engine's media ports: the default range is shared with every other engine on the
    // machine and lies in the system's ephemeral range.
    const testsupport::PortBlock mediaPorts_{testsupport::PortBlock::MAX_SIZE};
    std::string configDir_;
    std::string logDir_;
    int silentStun_ = -1;
    int silentStunPort_ = 0;
    StatusEventLog events_;
    VdcConfigTable* config_ = nullptr;
    VdcStackTable* stack_ = nullptr;
    std::string error_;
};

} // namespace enginepeer
