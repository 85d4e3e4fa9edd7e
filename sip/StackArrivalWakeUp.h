#pragma once

#include "util/AsyncHandler.h"

class CProxy;
class Reactor;

// Wakes the engine's reactor when the SIP stack's thread puts a message on the proxy's empty
// queue, so that the message waits microseconds for the proxy instead of the next poll tick.
// Lives while the stack's thread runs and goes only after that thread has ended.
class StackArrivalWakeUp : public AsyncHandler {
public:
    StackArrivalWakeUp(CProxy& proxy, Reactor* reactor);
    ~StackArrivalWakeUp() override;

    // On the reactor's thread.
    int onEvent(unsigned int event) override;

private:
    static constexpr unsigned int ARRIVAL = 1;
    CProxy& proxy_;
};
