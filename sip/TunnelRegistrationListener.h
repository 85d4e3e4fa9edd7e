#pragma once

#include <string>

// Waits for the outcome of a user's first registration on the tunnel server. Told exactly once;
// the listener may delete itself inside either call, the registration does not touch it again.
class TunnelRegistrationListener {
public:
    virtual void userRegistered() = 0;
    virtual void userRegistrationFailed(const std::string& text) = 0;
    virtual ~TunnelRegistrationListener() = default;
};
