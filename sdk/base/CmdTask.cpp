/*
 * Turns a function code and one integer into a call on the engine's command handler. The
 * constructor fixes whether the task carries a place for the result or a value to set, and run
 * passes the matching one on. The handler's result and reply go back to the caller unchanged.
 */
#include "sdk/base/CmdTask.h"

#include "sdk/base/Commands.h"
#include "sdk/core/Subsystems.h"
#include "util/NumberFormat.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const CmdTask::CLASSNAME = "CmdTask";

CmdTask::CmdTask(CmdFunc code, int* out) : code(code), out(out) {}

CmdTask::CmdTask(CmdFunc code, int value) : code(code), value(value) {}

int CmdTask::run(std::string& reply)
{
    Commands* commands = Subsystems::getCommandHandler();
    // A getter made with the setter constructor still has somewhere to write.
    int sink = 0;
    // The caller's variable must still exist when run executes, because the task keeps only the
    // pointer.
    int* target = out != nullptr ? out : &sink;

    switch (code) {
    case IS_SERVICE_MODE_LOCKED:
        return commands->isServiceModeLocked(target, reply);
    case SET_SERVICE_MODE:
        // Any nonzero value locks; most other setters get the raw integer and leave its meaning to
        // the handler.
        return commands->setServiceMode(value != 0, reply);
    case GET_SIP_PORT:
        return commands->getSipPort(target, reply);
    case SET_SIP_PORT:
        return commands->setSipPort(value, reply);
    case GET_ALWAYS_TUNNEL_MEDIA:
        return commands->getAlwaysTunnelMedia(target, reply);
    case SET_ALWAYS_TUNNEL_MEDIA:
        return commands->setAlwaysTunnelMedia(value, reply);
    case GET_LOCAL_TUNNEL_PORT:
        return commands->getLocalTunnelPort(target, reply);
    case SET_SIGNAL_HANDLER_MASK:
        return commands->setSignalHandlerMask(value, reply);
    case SET_LOG_LEVEL:
        // The handler takes the log level as text, so the number is converted here.
        return commands->setLogLevel(TLevel::convert(value), reply);
    case GET_ICE_ENABLED:
        return commands->getIceEnabled(target, reply);
    case SET_ICE_ENABLED:
        return commands->setIceEnabled(value, reply);
    case GET_STUN_ENABLED:
        return commands->getStunEnabled(target, reply);
    case SET_STUN_ENABLED:
        return commands->setStunEnabled(value, reply);
    case GET_TURN_ENABLED:
        return commands->getTurnEnabled(target, reply);
    case SET_TURN_ENABLED:
        return commands->setTurnEnabled(value, reply);
    case GET_ENABLE_MULTI_ON_AUDIO:
        return commands->getEnableMultiOnAudio(target, reply);
    case SET_ENABLE_MULTI_ON_AUDIO:
        return commands->setEnableMultiOnAudio(value, reply);
    case GET_ENABLE_MULTI_ON_VIDEO:
        return commands->getEnableMultiOnVideo(target, reply);
    case SET_ENABLE_MULTI_ON_VIDEO:
        return commands->setEnableMultiOnVideo(value, reply);
    }
    // Reached only by a code without a case, since each case returns. The reply is left as the
    // caller passed it.
    VDC_TRACE(TGroup::CLI, TLevel::SEVERE, "run",
              "ERROR: UNKNOWN FUNCTION = " + n2s(static_cast<int>(code)) + " !!!!!!!!!!!!!!!!!!!!!!");
    return 0;
}
