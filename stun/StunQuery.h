#pragma once

#include "stun/UdpNatType.h"
#include "util/TimeoutListener.h"
#include "util/Timer.h"

class StunClient;
class StunResultListener;

// One registration for NAT-type results, owned by the client's list. Its optional time-out
// reports Unknown when no result came in time.
class StunQuery : public TimeoutListener {
public:
    StunQuery(StunClient& client, StunResultListener* listener, bool keep, unsigned long serial);
    ~StunQuery() override = default;
    StunQuery(const StunQuery&) = delete;
    StunQuery& operator=(const StunQuery&) = delete;

    void armTimeout(unsigned int timeoutMs);
    // The listener may remove this query inside the call: nothing of it is touched after.
    void onResult(UdpNatType type);
    void onTimeout(const void* arg) override;

    StunResultListener* listener() const { return listener_; }
    bool keep() const { return keep_; }
    unsigned long serial() const { return serial_; }

private:
    StunClient& client_;
    StunResultListener* listener_;
    bool keep_;
    unsigned long serial_;
    Timer timer_;
};
