#pragma once

// Header-only: the unit and the peer tests of the reconnecting TCP client use it.

#include "tunnel/base/TcpClientListener.h"

#include <functional>
#include <string>
#include <vector>

namespace tunneltest {

// The owner of a client: records its reports in order and may act inside them.
class TcpClientRecorder : public TcpClientListener {
public:
    void onConnFailed(ConnectError* error) override { record("failed", error); }
    void onConnUp() override { record("up", nullptr); }
    void onConnDown(ConnectError* error) override { record("down", error); }
    void onInput(char* data, int length) override
    {
        input.append(data, static_cast<size_t>(length));
        record("input", nullptr);
    }
    void onCongested() override { record("congested", nullptr); }
    void onResumed() override { record("resumed", nullptr); }

    std::vector<std::string> events;
    std::vector<ConnectError*> errors;
    std::string input;
    std::function<void(const std::string&)> whenEvent;

private:
    void record(const std::string& event, ConnectError* error)
    {
        events.push_back(event);
        if (error)
            errors.push_back(error);
        if (whenEvent)
            whenEvent(event);
    }
};

} // namespace tunneltest
