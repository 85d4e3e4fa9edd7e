#include "sdk/base/ControllerGate.h"

ControllerGate::Pass::Pass(ControllerGate& gate)
    : entry_(gate.calls_),
      controller_(entry_.admitted() ? gate.held() : nullptr)
{
}

void ControllerGate::open(VdcController* controller)
{
    held_.store(controller, std::memory_order_release);
    calls_.open();
}

VdcController* ControllerGate::close()
{
    return calls_.close() ? held() : nullptr;
}
