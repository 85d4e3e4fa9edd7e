#pragma once

#include "sdk/core/ConnectError.h"
#include "tunnel/base/TunnelConnection.h"
#include "tunnel/base/TunnelConnectionListener.h"
#include "tunnel/base/TunnelConnectorListener.h"

#include <string>
#include <vector>

namespace tunnelpeer {

// The attempt's listener and that of the connection it hands over: each block is one frame.
class ControlRoad : public TunnelConnectorListener, public TunnelConnectionListener {
public:
    void connIsUp(TunnelConnection* connection) override
    {
        up = connection;
        connection->setListener(this);
        connection->start();
    }
    void connIsDown(ConnectError* error) override { errors.push_back(error->name); }
    void connIsCongested() override {}
    void connIsReady() override {}
    void receiveFromConn(char* data, int length) override { frames.emplace_back(data, static_cast<size_t>(length)); }

    TunnelConnection* up = nullptr;
    std::vector<std::string> errors;
    std::vector<std::string> frames;
};

} // namespace tunnelpeer
