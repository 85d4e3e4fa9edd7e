#include "stun/ConnectivityQuery.h"

#include "stun/ConnectivityListener.h"
#include "stun/StunClient.h"

ConnectivityQuery::ConnectivityQuery(StunClient& client, ConnectivityListener* listener, bool keep,
                                     unsigned long serial)
    : client_(client),
      listener_(listener),
      keep_(keep),
      serial_(serial),
      timer_(nullptr, this)
{
    timer_.setTimerName("ConnectivityQuery");
}

void ConnectivityQuery::armTimeout(unsigned int timeoutMs)
{
    timer_.start(TimeValue(timeoutMs / 1000, (timeoutMs % 1000) * 1000), Timer::ONCE, nullptr);
}

void ConnectivityQuery::onResult(bool udpWorks)
{
    timer_.cancel();
    const Reported now = udpWorks ? YES : NO;
    if (now == lastReported_)
        return;
    lastReported_ = now;
    listener_->onConnectivityResult(udpWorks);
}

void ConnectivityQuery::onTimeout(const void*)
{
    client_.queryTimedOut(*this);
}
