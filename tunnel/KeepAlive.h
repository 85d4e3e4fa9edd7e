#pragma once

#include <memory>
#include <string>

class KeepAliveHandler;
class KeepAliveListener;

class KeepAlive {
public:
    // A handler that is not started yet; the listener must outlive it.
    static std::unique_ptr<KeepAliveHandler> create(KeepAliveListener* listener, int intervalMs, std::string payload);
};
