#pragma once

// Header-only on purpose: every source file in tests/support is built into every test program,
// and not all of them link the engine core.

#include "sdk/core/Config.h"
#include "sdk/core/Subsystems.h"

namespace testsupport {

// The engine as a subsystem reaches it: a configuration without a file and no managers. Attached
// for the object's life; the test sets the settings it needs on `config`.
class ConfigEngine : public Subsystems::Engine {
public:
    ConfigEngine() { Subsystems::attach(this); }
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
    int stopEngine(int) override { return 0; }

    mutable Config config{true};
};

} // namespace testsupport
