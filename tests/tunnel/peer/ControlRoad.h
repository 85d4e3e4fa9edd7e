#pragma once

#include "sdk/core/ConnectError.h"
#include "tunnel/CharPtr.h"
#include "tunnel/MsgType.h"
#include "tunnel/TunnelMsg.h"
#include "tunnel/TunnelMsgUtil.h"
#include "tunnel/base/TunnelConnection.h"
#include "tunnel/base/TunnelConnectionListener.h"
#include "tunnel/base/TunnelConnectorListener.h"
#include "tunnel/base/TunnelSender.h"

#include <memory>
#include <string>
#include <vector>

namespace tunnelpeer {

// One control frame as the client decoded it; type null when none could be decoded.
struct RoadFrame {
    MsgType* type = nullptr;
    int msgNo = 0;
    bool ok = false;
    std::vector<std::string> fields;
};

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

    // A control frame to the server; false without a connection or when it was not taken.
    bool send(MsgType* type, int msgNo, const std::string& payload) const
    {
        const std::unique_ptr<CharPtr> frame =
            TunnelMsgUtil::formatMsg(type, msgNo, payload.data(), static_cast<int>(payload.size()));
        return up != nullptr && frame != nullptr &&
               up->getSender()->sendToConn(frame->getPayload(), frame->getLength(), frame->isLengthBytesSet());
    }

    // The frame received at that index, decoded.
    RoadFrame frameAt(size_t index)
    {
        RoadFrame out;
        std::string& block = frames.at(index);
        const std::unique_ptr<TunnelMsg> msg = TunnelMsg::decode(block.data(), static_cast<int>(block.size()));
        if (!msg)
            return out;
        msg->parseInput();
        out = {msg->getMsgType(), msg->getMsgNo(), msg->isOk(), msg->getArgs()};
        return out;
    }

    TunnelConnection* up = nullptr;
    std::vector<std::string> errors;
    std::vector<std::string> frames;
};

} // namespace tunnelpeer
