#pragma once

#include <string>

class MsgType;

// The owner of a keep-alive handler: sends its requests and hears when an answer is missing.
// Engine thread only.
class KeepAliveListener {
public:
    virtual ~KeepAliveListener() = default;
    // Called on every tick that finds no answer since the last request, until the handler stops.
    virtual void keepAliveMissing() = 0;
    // Sends one control message; false when it could not be sent.
    virtual bool send(MsgType* type, int msgNo, std::string payload) = 0;
};
