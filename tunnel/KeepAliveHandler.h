#pragma once

#include <string>

// The rhythm of keep-alive requests on one connection. Owned by whoever made it
// (KeepAlive::create) and deleted through this interface; deleting stops it.
class KeepAliveHandler {
public:
    virtual ~KeepAliveHandler() = default;
    // Arms the periodic timer and sends the first request at once. Called once.
    virtual void start() = 0;
    // Nothing is sent or reported afterwards. Safe to call again.
    virtual void stop() = 0;
    // One keep-alive answer arrived; its payload is only logged.
    virtual void receive(std::string payload) = 0;
};
