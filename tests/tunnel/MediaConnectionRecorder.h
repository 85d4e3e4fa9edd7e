/*
 * Plays both roles towards a media connection, its owner and its listener, and turns each call
 * into plain data a test can compare. An event is stored before its callback runs, so code
 * reacting inside onDown or onReceive already finds it recorded.
 */
#pragma once

// Records what a media connection tells its tunnel and its media listener; `onDown` may act
// inside the down report (delete the connection, say).

#include "sdk/core/ConnectError.h"
#include "tunnel/MediaConnection.h"
#include "tunnel/MediaConnectionOwner.h"
#include "tunnel/MediaTunnelListener.h"

#include <functional>
#include <string>
#include <vector>

namespace tunneltest {

class MediaConnectionRecorder : public MediaConnectionOwner, public MediaTunnelListener {
public:
    void connIsUp(MediaConnection*, int index) override { ups.push_back(index); }
    void connIsDown(MediaConnection*, int index, ConnectError* error) override
    {
        // The error is dereferenced, so a down report must carry one; a loss on index 2 is stored
        // as the error's name followed by "@2".
        downs.push_back(error->name + "@" + std::to_string(index));
        if (onDown)
            onDown();
    }
    void connIsCongested(MediaConnection*, int) override { ++congested; }
    void connIsReady(MediaConnection*, int) override { ++ready; }

    void connIsUp() override {}
    void connIsDown(ConnectError*) override {}
    void connIsCongested() override {}
    void connIsReady() override {}
    void receiveFromConn(char* data, int length) override
    {
        // chunks keeps the boundaries of each delivery, while bytes keeps only the joined content.
        chunks.emplace_back(data, static_cast<size_t>(length));
        bytes.append(data, static_cast<size_t>(length));
        if (onReceive)
            onReceive();
    }

    std::vector<int> ups;
    std::vector<std::string> downs;
    int congested = 0;
    int ready = 0;
    std::vector<std::string> chunks;
    std::string bytes;
    std::function<void()> onDown;
    std::function<void()> onReceive;
};

} // namespace tunneltest
