#pragma once

// Receives whether UDP reaches the internet, on the engine thread. The listener may remove its
// own registration from inside the call.
class ConnectivityListener {
public:
    virtual ~ConnectivityListener() = default;
    virtual void onConnectivityResult(bool udpWorks) = 0;
};
