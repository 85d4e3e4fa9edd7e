#include "sip/StackArrivalWakeUp.h"

StackArrivalWakeUp::StackArrivalWakeUp(std::function<void()> drain, Reactor* reactor)
    : AsyncHandler(reactor),
      drain_(std::move(drain))
{
}

StackArrivalWakeUp::~StackArrivalWakeUp() = default;

void StackArrivalWakeUp::arrived()
{
    // A wake-up lost on its way is given again with the next messages (TransactionUser).
    (void)notify(ARRIVAL);
}

int StackArrivalWakeUp::onEvent(unsigned int /*event*/)
{
    drain_();
    return 0;
}
