#pragma once

#include "sdk/core/ConfigListener.h"

class Config;

// Re-reads the tunnel settings when one of their groups changes and makes the control tunnel
// reconnect with them. Registers itself with the configuration store; close() leaves it.
// Made by the tunnel manager's start, closed and deleted by its stop. Engine thread only.
class TunnelConfigListener : public ConfigListener {
public:
    static constexpr unsigned MASK = 0x481CF;
    TunnelConfigListener();
    ~TunnelConfigListener() override;
    TunnelConfigListener(const TunnelConfigListener&) = delete;
    TunnelConfigListener& operator=(const TunnelConfigListener&) = delete;
    void close();
    void onConfigChanged(unsigned mask) override;
    unsigned getConfigParamMask() override { return MASK; }
    static const char* const CLASSNAME;

private:
    // The store it registered with; null once it left.
    Config* config_;
};
