#pragma once

#include "util/AsyncHandler.h"

#include <functional>

class Reactor;

// Wakes a reactor when the SIP stack's thread puts a message on its user's empty queue: the only
// way the proxy learns of messages, so that an idle engine sleeps and a message waits
// microseconds for the user's thread. The drain
// runs on the reactor's thread; arrived() may be called from any thread.
class StackArrivalWakeUp : public AsyncHandler {
public:
    StackArrivalWakeUp(std::function<void()> drain, Reactor* reactor);
    ~StackArrivalWakeUp() override;

    // From the stack's thread: no lock, no allocation.
    void arrived();
    int onEvent(unsigned int event) override;

private:
    static constexpr unsigned int ARRIVAL = 1;
    std::function<void()> drain_;
};
