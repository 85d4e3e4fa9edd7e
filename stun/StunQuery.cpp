#include "stun/StunQuery.h"

#include "stun/StunClient.h"
#include "stun/StunResultListener.h"

StunQuery::StunQuery(StunClient& client, StunResultListener* listener, bool keep, unsigned long serial)
    : client_(client),
      listener_(listener),
      keep_(keep),
      serial_(serial),
      timer_(nullptr, this)
{
    timer_.setTimerName("StunQuery");
}

void StunQuery::armTimeout(unsigned int timeoutMs)
{
    timer_.start(TimeValue(timeoutMs / 1000, (timeoutMs % 1000) * 1000), Timer::ONCE, nullptr);
}

void StunQuery::onResult(UdpNatType type)
{
    timer_.cancel();
    listener_->stunResultObtained(type);
}

void StunQuery::onTimeout(const void*)
{
    client_.queryTimedOut(*this);
}
