#pragma once

// An engine for the tunnel services: an in-memory configuration, an event manager whose events
// are recorded, and a tunnel manager (no STUN manager, as in test-tunnel mode). Beside it, the
// frames of the control tunnel as the server writes and reads them, and a recording listener.

#include "sdk/core/Config.h"
#include "sdk/core/ConnectError.h"
#include "sdk/core/Event.h"
#include "sdk/core/EventListener.h"
#include "sdk/core/EventManager.h"
#include "sdk/core/Subsystems.h"
#include "support/LoopbackSocket.h"
#include "tunnel/ControlTunnelListener.h"
#include "tunnel/LanUtil.h"
#include "tunnel/MsgType.h"
#include "tunnel/SipListener.h"
#include "tunnel/TunnelMgr.h"
#include "tunnel/base/LoginScript.h"
#include "tunnel/base/TunnelConfig.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tunneltest {

class EventRecorder : public EventListener {
public:
    void onEvent(const Event* event) override
    {
        events.push_back({event->state, static_cast<int>(event->subState), event->info});
    }
    struct Seen {
        int state;
        int subState;
        std::string info;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> events;
};

class TunnelEngine : public Subsystems::Engine {
public:
    TunnelEngine() : config(true), events(&config) { attach(); }
    // The configuration file of that folder (vdclient.cfg), read as the engine reads it.
    explicit TunnelEngine(const std::string& configDir) : config(false), events(&config)
    {
        config.initializeConfig(configDir);
        attach();
    }
    ~TunnelEngine()
    {
        tunnels.reset();
        events.removeListener(&recorder);
        events.stop();
        // The probe's socket must not outlive the test's reactor.
        LanUtil::cleanup();
        TunnelConfig::cleanup();
        Subsystems::detach(this);
    }
    TunnelEngine(const TunnelEngine&) = delete;
    TunnelEngine& operator=(const TunnelEngine&) = delete;
    Config* getConfig() const override { return &config; }
    UdpPortManager* getUdpPortManager() const override { return nullptr; }
    LogHandler* getLogHandler() const override { return nullptr; }
    TunnelMgr* getTunnelMgr() const override { return tunnels.get(); }
    SignalHandler* getSignalHandler() const override { return nullptr; }
    SipManager* getSipMgr() const override { return nullptr; }
    StunManager* getStunMgr() const override { return nullptr; }
    EventManager* getEventMgr() const override { return &events; }
    Commands* getCommandHandler() const override { return nullptr; }
    bool isLocked() const override { return false; }
    std::string getActiveLocalAddress() const override { return std::string(); }
    int stopEngine(int) override { return 0; }

    mutable Config config;
    mutable EventManager events;

private:
    void attach()
    {
        Subsystems::attach(this);
        events.start();
        events.addListener(&recorder);
    }

public:
    EventRecorder recorder;
    std::unique_ptr<TunnelMgr> tunnels = std::make_unique<TunnelMgr>();
};

// A loopback port that accepts and never answers, and a configuration whose tunnel server it is:
// a tunnel opened there walks its road silently, so a test can play the connection itself. Keep it
// beside the engine, declared before it, so the port outlives every connection to it.
class SilentTunnelServer {
public:
    void serve(Config& config) const
    {
        setAccount(config);
        EXPECT_TRUE(config.setProxyServerAddresses("127.0.0.1"));
        EXPECT_TRUE(config.setProxyServerPorts(std::to_string(listener_.port()) + ":false"));
        TunnelConfig::ifc()->readConfig();
    }

private:
    testsupport::SilentListener listener_;
};

// What the tunnel tells its listeners, in words: "up", "down KEEP_ALIVE_MISSING".
class RecordingTunnelListener : public ControlTunnelListener, public SipListener {
public:
    void tunnelIsUp(ControlTunnel*) override { record("up"); }
    void tunnelIsDown(ControlTunnel*, ConnectError* error) override { record("down " + error->name); }
    void receiveSip(std::string text) override { sip.push_back(std::move(text)); }

    std::vector<std::string> reports;
    std::vector<std::string> sip;
    // Runs inside each report (leave the tunnel, say).
    std::function<void()> then;

private:
    void record(std::string report)
    {
        reports.push_back(std::move(report));
        if (then)
            then();
    }
};

// A control frame as the server sends it, without its length bytes.
inline std::string serverFrame(MsgType* type, int msgNo, bool ok, const std::string& payload)
{
    return bigEndian(static_cast<unsigned>(type->getCode()), 2) + bigEndian(static_cast<unsigned>(msgNo), 2) +
           std::string(1, ok ? '\1' : '\0') + payload;
}

// A control frame the client wrote, its length bytes included.
struct ClientFrame {
    int type = -1;
    std::string payload;
};

inline ClientFrame readClientFrame(const std::string& bytes)
{
    ClientFrame frame;
    if (bytes.size() < 7)
        return frame;
    auto byteAt = [&bytes](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    frame.type = byteAt(2) << 8 | byteAt(3);
    frame.payload = bytes.substr(7);
    return frame;
}

inline std::vector<std::string> fieldsOf(const std::string& payload)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t end; (end = payload.find(";;", start)) != std::string::npos; start = end + 2)
        fields.push_back(payload.substr(start, end - start));
    fields.push_back(payload.substr(start));
    return fields;
}

} // namespace tunneltest
