#pragma once

// Header-only on purpose: every source file in tests/support is built into every test program,
// and not all of them link the engine core.

#include "sdk/core/Config.h"
#include "sdk/core/Subsystems.h"

#include <string>

namespace testsupport {

// The engine as a subsystem reaches it: a configuration and no managers. Attached for the
// object's life; the test sets the settings it needs on `config`.
class ConfigEngine : public Subsystems::Engine {
public:
    // A configuration without a file.
    ConfigEngine() : config(true) { Subsystems::attach(this); }
    // The configuration file of that folder (vdclient.cfg), read as the engine reads it.
    explicit ConfigEngine(const std::string& configDir) : config(false)
    {
        config.initializeConfig(configDir);
        Subsystems::attach(this);
    }
    ~ConfigEngine() { Subsystems::detach(this); }
    ConfigEngine(const ConfigEngine&) = delete;
    ConfigEngine& operator=(const ConfigEngine&) = delete;

    Config* getConfig() const override { return &config; }
    UdpPortManager* getUdpPortManager() const override { return nullptr; }
    LogHandler* getLogHandler() const override { return nullptr; }
    TunnelMgr* getTunnelMgr() const override { return nullptr; }
    SignalHandler* getSignalHandler() const override { return nullptr; }
    SipManager* getSipMgr() const override { return nullptr; }
    StunManager* getStunMgr() const override { return nullptr; }
    EventManager* getEventMgr() const override { return nullptr; }
    Commands* getCommandHandler() const override { return nullptr; }
    bool isLocked() const override { return false; }
    std::string getActiveLocalAddress() const override { return std::string(); }
    int stopEngine(int) override { return 0; }

    mutable Config config;
};

} // namespace testsupport
