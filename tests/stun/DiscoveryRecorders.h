#pragma once

// Listeners that keep what discovery told them, with an optional action run inside the call.

#include "stun/ConnectivityListener.h"
#include "stun/StunResultListener.h"

#include <functional>
#include <vector>

namespace stuntest {

class ResultRecorder : public StunResultListener {
public:
    void stunResultObtained(UdpNatType type) override
    {
        types.push_back(type);
        if (inside)
            inside(type);
    }

    std::vector<UdpNatType> types;
    std::function<void(UdpNatType)> inside;
};

class ConnectivityRecorder : public ConnectivityListener {
public:
    void onConnectivityResult(bool udpWorks) override
    {
        results.push_back(udpWorks);
        if (inside)
            inside(udpWorks);
    }

    std::vector<bool> results;
    std::function<void(bool)> inside;
};

} // namespace stuntest
