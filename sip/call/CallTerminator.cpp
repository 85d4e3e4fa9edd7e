#include "sip/call/CallTerminator.h"

#include "sip/call/Call.h"

void CallTerminator::start(Call* call)
{
    (new CallTerminator(call))->pass.schedule();
}

CallTerminator::CallTerminator(Call* call)
    : call(call),
      pass(
          nullptr, [this] { delete this; }, "UdpRegistration.terminator")
{
}

CallTerminator::~CallTerminator() = default;
