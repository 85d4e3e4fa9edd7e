#pragma once

class CallState;

// The moves the call state machine may make, listed once. The states are singletons that return
// the next state, so the table is consulted by the call at its one move rather than held by a
// `StateMachine`. States are known by their names: a stand-in a test puts in place of a state has
// a name of its own and is not checked.
class CallStateMoves {
public:
    // Staying in a state is no move and always allowed.
    [[nodiscard]] static bool allows(const CallState& from, const CallState& to);
};
