#pragma once

#include <string>
#include <vector>

class ControlTunnelImpl;

// Carries out the server's commands (CLIENT_MSG) on the control tunnel that made it.
class TunnelMsgReceiver {
public:
    explicit TunnelMsgReceiver(ControlTunnelImpl* tunnel) : tunnel_(tunnel) {}
    virtual ~TunnelMsgReceiver() = default;
    TunnelMsgReceiver(const TunnelMsgReceiver&) = delete;
    TunnelMsgReceiver& operator=(const TunnelMsgReceiver&) = delete;
    // Fields: user id, method, argument (a leg id or a reason), text. Missing ones read empty.
    void receive(const std::vector<std::string>& fields);
    static const char* const CLASSNAME;

private:
    void disableClient(const std::string& reason);
    void multiMeasurement(const std::string& userId, const std::string& legId);
    ControlTunnelImpl* tunnel_;
};
