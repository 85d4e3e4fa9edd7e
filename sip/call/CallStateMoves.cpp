#include "sip/call/CallStateMoves.h"

#include "sip/call/CallState.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace {

struct Moves {
    std::string_view from;
    std::initializer_list<std::string_view> to;
};

// Any state may end the call (Idle) or take a BYE (Ending); the rest follow the call's road:
// the first INVITE, its challenge and its answer, the re-INVITEs either side sends, the cancel.
const Moves table[] = {
    {"Idle", {"Reserving", "Proceeding", "Ending"}},
    {"Reserving", {"Proceeding", "Ending", "Idle"}},
    {"Proceeding", {"Challenged", "Answered", "Cancelling", "Ending", "Idle"}},
    {"Challenged", {"Reserving", "Proceeding", "Ending", "Idle"}},
    {"Answered", {"Active", "Cancelling", "OwnReInviting", "Ending", "Idle"}},
    {"Active", {"ReReserving", "ReProceeding", "OwnReInviting", "Ending", "Idle"}},
    // A new INVITE on an ending call starts it again as Idle would.
    {"Ending", {"Reserving", "Proceeding", "Idle"}},
    {"ReReserving", {"ReProceeding", "Active", "Ending", "Idle"}},
    {"ReProceeding", {"ReChallenged", "ReAnswered", "Active", "Ending", "Idle"}},
    {"ReChallenged", {"ReReserving", "ReProceeding", "Active", "Ending", "Idle"}},
    {"ReAnswered", {"Active", "Cancelling", "OwnReInviting", "Ending", "Idle"}},
    {"Cancelling", {"Ending", "Idle"}},
    {"OwnReInviting", {"Active", "Ending", "Idle"}},
};

const Moves* movesFrom(std::string_view name)
{
    const auto found =
        std::find_if(std::begin(table), std::end(table), [&](const Moves& moves) { return moves.from == name; });
    return found != std::end(table) ? found : nullptr;
}

} // namespace

bool CallStateMoves::allows(const CallState& from, const CallState& to)
{
    if (&from == &to) {
        return true;
    }
    const Moves* moves = movesFrom(from.getName());
    if (moves == nullptr || movesFrom(to.getName()) == nullptr) {
        return true;
    }
    return std::find(moves->to.begin(), moves->to.end(), to.getName()) != moves->to.end();
}
