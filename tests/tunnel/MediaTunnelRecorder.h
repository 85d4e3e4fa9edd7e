#pragma once

// Records what a media tunnel tells its user; `onReport` may act inside any report (close or
// release the tunnel, say) and is given the report's name.

#include "sdk/core/ConnectError.h"
#include "tunnel/MediaTunnelListener.h"

#include <functional>
#include <string>
#include <vector>

namespace tunneltest {

class MediaTunnelRecorder : public MediaTunnelListener {
public:
    void connIsUp() override { note("up"); }
    void connIsDown(ConnectError* error) override
    {
        downError = error;
        note("down");
    }
    void connIsCongested() override { note("congested"); }
    void connIsReady() override { note("ready"); }
    void receiveFromConn(char* data, int length) override { media.emplace_back(data, static_cast<size_t>(length)); }

    std::vector<std::string> reports;
    ConnectError* downError = nullptr;
    std::vector<std::string> media;
    std::function<void(const std::string&)> onReport;

private:
    void note(const std::string& report)
    {
        reports.push_back(report);
        if (onReport)
            onReport(report);
    }
};

} // namespace tunneltest
