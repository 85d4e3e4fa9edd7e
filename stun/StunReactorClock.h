#pragma once

#include "util/StunClock.h"

class Reactor;

// The agent's clock in the engine: each wait is a one-shot Timer on the reactor.
class StunReactorClock : public StunClock {
public:
    // Null reactor: the process default.
    explicit StunReactorClock(Reactor* reactor = nullptr) : reactor_(reactor) {}

    std::unique_ptr<Wait> startWait(TimeoutListener& listener, int ms, const std::string& name) override;

private:
    Reactor* reactor_;
};
