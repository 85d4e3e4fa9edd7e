/*
 * Names check states for the log by enum position; values past the table give "?".
 */
#include "media/IceState.h"

#include <iterator>

const char* iceStateName(e_IceState state)
{
    static const char* const names[] = {"Waiting", "InProgress", "Succeded", "Failed", "Frozen"};
    const auto index = static_cast<unsigned>(state);
    return index < std::size(names) ? names[index] : "?";
}
