#pragma once

#include "sdk/core/ConfigListener.h"

#include <string>

// Moves the engine between service mode locked (the STUN, tunnel and SIP managers stopped) and
// unlocked when Client/locked changes. Registered only while the engine thread runs, so it is
// always called on the engine thread.
class ServiceModeConfigListener : public ConfigListener {
public:
    ServiceModeConfigListener() = default;

    static const char* const CLASSNAME;

    void onConfigChanged(unsigned int mask) override;
    unsigned int getConfigParamMask() override { return mask; }

private:
    unsigned int mask = CP_CLIENT_LOCKED;
};
