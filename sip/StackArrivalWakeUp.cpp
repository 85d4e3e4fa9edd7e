#include "sip/StackArrivalWakeUp.h"

#include "sip/CProxy.h"

StackArrivalWakeUp::StackArrivalWakeUp(CProxy& proxy, Reactor* reactor) : AsyncHandler(reactor), proxy_(proxy) {}

StackArrivalWakeUp::~StackArrivalWakeUp() = default;

int StackArrivalWakeUp::onEvent(unsigned int /*event*/)
{
    proxy_.drainStackQueue();
    return 0;
}
