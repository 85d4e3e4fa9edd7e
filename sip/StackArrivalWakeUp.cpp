#include "sip/StackArrivalWakeUp.h"

StackArrivalWakeUp::StackArrivalWakeUp(std::function<void()> drain, Reactor* reactor)
    : AsyncHandler(reactor),
      drain_(std::move(drain))
{
}

StackArrivalWakeUp::~StackArrivalWakeUp() = default;

void StackArrivalWakeUp::arrived()
{
    // A lost wake-up costs one poll tick, no message: the poll drains the queue as well.
    (void)notify(ARRIVAL);
}

int StackArrivalWakeUp::onEvent(unsigned int /*event*/)
{
    drain_();
    return 0;
}
