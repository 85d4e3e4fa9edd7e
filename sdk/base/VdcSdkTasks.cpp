/*
 * Forwards status and TURN credential tasks to the command handler, looked up at each run.
 */
#include "sdk/base/VdcSdkTasks.h"

#include "sdk/core/Subsystems.h"

Commands& sdkTaskCommands()
{
    // The handler must exist before a task runs, since the pointer is dereferenced here.
    return *Subsystems::getCommandHandler();
}

int VdcGetStatus::run(std::string& reply)
{
    return sdkTaskCommands().getStatus(state, nullptr, reply);
}

int VdcSetTurnCredentials::run(std::string& reply)
{
    return sdkTaskCommands().setTurnCredentials(user, realm, password, reply);
}
