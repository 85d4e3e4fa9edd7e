#pragma once

#include <string>

// Told whether a tunnelled or relayed socket got its relay leg, on the engine thread.
class TunneledUdpSocketListener {
public:
    virtual ~TunneledUdpSocketListener() = default;
    virtual void onRelayEstablished() = 0;
    virtual void onRelayFailed(const std::string& reason) = 0;
};
