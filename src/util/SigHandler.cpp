/*
 * Passes the mask to SigManager on opening and withdraws the handler on destruction.
 */
#include "util/SigHandler.h"

#include "util/SigManager.h"

SigHandler::~SigHandler()
{
    SigManager::unregister_handler(this);
}

bool SigHandler::open()
{
    return SigManager::register_handler(mask_, this);
}
