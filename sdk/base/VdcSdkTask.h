#pragma once

#include <string>

// One exported-API call packed as an object, so that an application thread can hand it to the
// engine thread (TessaronClient::executeSdkTask) and wait while it runs there. The caller
// creates it with new; the hand-over deletes it. Output arguments are the caller's own
// variables, written by run while the caller waits.
class VdcSdkTask {
public:
    virtual ~VdcSdkTask() = default;
    // Runs on the engine thread; answers the command handler's result and writes its reply.
    virtual int run(std::string& reply) = 0;
};
