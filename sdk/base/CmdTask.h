#pragma once

#include "sdk/base/VdcSdkTask.h"

// The task for the command-handler operations whose only argument or result is one integer.
class CmdTask : public VdcSdkTask {
public:
    enum CmdFunc {
        IS_SERVICE_MODE_LOCKED = 1,
        SET_SERVICE_MODE = 2,
        GET_SIP_PORT = 3,
        SET_SIP_PORT = 4,
        GET_ALWAYS_TUNNEL_MEDIA = 5,
        SET_ALWAYS_TUNNEL_MEDIA = 6,
        GET_LOCAL_TUNNEL_PORT = 7,
        SET_SIGNAL_HANDLER_MASK = 8,
        SET_LOG_LEVEL = 9,
        GET_ICE_ENABLED = 10,
        SET_ICE_ENABLED = 11,
        GET_STUN_ENABLED = 12,
        SET_STUN_ENABLED = 13,
        GET_TURN_ENABLED = 14,
        SET_TURN_ENABLED = 15,
        GET_ENABLE_MULTI_ON_AUDIO = 16,
        SET_ENABLE_MULTI_ON_AUDIO = 17,
        GET_ENABLE_MULTI_ON_VIDEO = 18,
        SET_ENABLE_MULTI_ON_VIDEO = 19,
    };

    // For getters: the result goes to *out.
    CmdTask(CmdFunc code, int* out);
    // For setters.
    CmdTask(CmdFunc code, int value);

    int run(std::string& reply) override;

    static const char* const CLASSNAME;

private:
    CmdFunc code;
    int* out = nullptr;
    int value = 0;
};
