#include "util/NextPass.h"

NextPass::NextPass(Reactor* reactor, std::function<void()> work, const char* name)
    : work_(std::move(work)),
      timer_(reactor, this)
{
    timer_.setTimerName(name);
}

void NextPass::schedule()
{
    if (!pending())
        timer_.start(TimeValue::zero, Timer::ONCE, nullptr);
}

void NextPass::onTimeout(const void*)
{
    work_(); // may destroy the owner, and this with it
}
