#pragma once

#include "util/TimeoutListener.h"
#include "util/Timer.h"

class StunClient;

// What the client's two kinds of query share: the listener, the keep flag (stay registered
// after the first result), a serial that tells it apart from any later query, and the optional
// time-out, which the client handles.
template <class Listener>
class DiscoveryQuery : public TimeoutListener {
public:
    DiscoveryQuery(StunClient& client, Listener* listener, bool keep, unsigned long serial, const char* name)
        : client_(client),
          listener_(listener),
          keep_(keep),
          serial_(serial),
          timer_(nullptr, this)
    {
        timer_.setTimerName(name);
    }
    ~DiscoveryQuery() override = default;
    DiscoveryQuery(const DiscoveryQuery&) = delete;
    DiscoveryQuery& operator=(const DiscoveryQuery&) = delete;

    void armTimeout(unsigned int timeoutMs) { timer_.start(TimeValue::fromMsec(timeoutMs), Timer::ONCE, nullptr); }

    Listener* listener() const { return listener_; }
    bool keep() const { return keep_; }
    unsigned long serial() const { return serial_; }

protected:
    void cancelTimeout() { timer_.cancel(); }

    StunClient& client_;
    Listener* listener_;

private:
    bool keep_;
    unsigned long serial_;
    Timer timer_;
};
