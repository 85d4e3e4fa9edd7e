/*
 * Names a tunnel state by indexing a table that must keep the enum's order.
 */
#include "tunnel/ApplicState.h"

std::string ApplicState::toString(int state)
{
    static const char* const names[] = {"IDLE", "CONN_DOWN", "CONN_UP", "CONGESTED", "CLOSED", "STOPPED"};
    if (state < IDLE || state > STOPPED)
        return "UNKNOWN state " + std::to_string(state);
    return names[state];
}
