/*
 * Hands out the controller under a counted entry: a Pass enters the gate first and then reads the
 * pointer, and open() stores the pointer before it admits anyone.
 */
#include "sdk/base/ControllerGate.h"

thread_local int ControllerGate::Pass::heldHere = 0;

ControllerGate::Pass::Pass(ControllerGate& gate)
    : entry_(gate.calls_),
      controller_(entry_.admitted() ? gate.held() : nullptr)
{
    if (entry_.admitted()) {
        ++heldHere;
    }
}

ControllerGate::Pass::~Pass()
{
    if (entry_.admitted()) {
        --heldHere;
    }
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
