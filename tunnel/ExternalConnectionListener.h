#pragma once

#include <string>

// The user of an external connection, told on the engine thread. It may close and delete the
// connection inside any of these calls.
class ExternalConnectionListener {
public:
    virtual ~ExternalConnectionListener() = default;
    virtual void connectionIsUp() = 0;
    // The connection could not be set up, or was lost.
    virtual void connectionIsDown(std::string reason) = 0;
    // The bytes are valid only during the call.
    virtual void receiveFromConnection(char* data, int length) = 0;
    virtual void connectionIsCongested() = 0;
    virtual void connectionIsReady() = 0;
};
