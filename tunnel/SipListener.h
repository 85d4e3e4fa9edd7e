#pragma once

#include <string>

// Receives the SIP text that arrives through the control tunnel, on the engine thread.
class SipListener {
public:
    virtual ~SipListener() = default;
    virtual void receiveSip(std::string text) = 0;
};
