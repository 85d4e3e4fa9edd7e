#pragma once

#include "tunnel/base/TunnelConfig.h"
#include "tunnel/base/TunnelParam.h"

namespace tunneltest {

// What a connected control tunnel leaves for the media legs: the settings of its connection, whose
// server port a leg without a port of its own falls back to. A negative port keeps the default.
inline void storeControlRecord(int serverPort = -1)
{
    TunnelParam* control = TunnelConfig::ifc()->createControlParam(0, 0);
    if (serverPort >= 0)
        control->serverPort = serverPort;
    TunnelConfig::ifc()->setTunnelParam(control);
    derefParam(control);
}

} // namespace tunneltest
