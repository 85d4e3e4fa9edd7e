#pragma once

#include "sdk/core/ConnectError.h"
#include "tunnel/ControlTunnel.h"
#include "tunnel/ControlTunnelListener.h"
#include "tunnel/SipListener.h"

#include <mutex>
#include <string>
#include <vector>

namespace enginepeer {

// Stands where the SIP proxy will stand: wants the control tunnel, and records on the engine
// thread what it hears, for the test thread to read. With SIP wanted it becomes the tunnel's
// SIP listener when the tunnel comes up.
class RecordingTunnelListener : public ControlTunnelListener, public SipListener {
public:
    explicit RecordingTunnelListener(bool wantsSip = false) : wantsSip_(wantsSip) {}

    void tunnelIsUp(ControlTunnel* tunnel) override
    {
        if (wantsSip_)
            tunnel->setSipListener(this);
        tunnel_ = tunnel;
        std::lock_guard<std::mutex> lock(mutex_);
        ++ups_;
    }
    void tunnelIsDown(ControlTunnel*, ConnectError* error) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        downs_.push_back(error != nullptr ? error->name : "null");
    }
    void receiveSip(std::string text) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sip_.push_back(std::move(text));
    }

    // The tunnel as last heard up; engine thread only.
    ControlTunnel* tunnel() const { return tunnel_; }

    int ups() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return ups_;
    }
    // The names of the errors of every tunnelIsDown, oldest first.
    std::vector<std::string> downs() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return downs_;
    }
    std::vector<std::string> sip() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sip_;
    }

private:
    const bool wantsSip_;
    ControlTunnel* tunnel_ = nullptr;
    mutable std::mutex mutex_;
    int ups_ = 0;
    std::vector<std::string> downs_;
    std::vector<std::string> sip_;
};

} // namespace enginepeer
