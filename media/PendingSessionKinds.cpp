/*
 * Holds one process-wide pointer to the installed kinds; install replaces it without deleting.
 */
#include "media/PendingSessionKinds.h"

namespace {

PendingSessionKinds* current = nullptr;

} // namespace

void PendingSessionKinds::install(PendingSessionKinds* kinds)
{
    current = kinds;
}

PendingSessionKinds* PendingSessionKinds::installed()
{
    return current;
}
