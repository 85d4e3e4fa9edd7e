#pragma once

#include "util/TimeoutListener.h"
#include "util/Timer.h"

class ConnectivityListener;
class StunClient;

// One registration for UDP-connectivity results, owned by the client's list. It passes on
// only changes; its optional time-out reports no connectivity when no result came in time.
class ConnectivityQuery : public TimeoutListener {
public:
    ConnectivityQuery(StunClient& client, ConnectivityListener* listener, bool keep, unsigned long serial);
    ~ConnectivityQuery() override = default;
    ConnectivityQuery(const ConnectivityQuery&) = delete;
    ConnectivityQuery& operator=(const ConnectivityQuery&) = delete;

    void armTimeout(unsigned int timeoutMs);
    // The listener may remove this query inside the call: nothing of it is touched after.
    void onResult(bool udpWorks);
    void onTimeout(const void* arg) override;

    ConnectivityListener* listener() const { return listener_; }
    bool keep() const { return keep_; }
    unsigned long serial() const { return serial_; }

private:
    // What the listener was last told: 0 nothing, 1 no, 2 yes.
    enum Reported { NONE = 0, NO = 1, YES = 2 };

    StunClient& client_;
    ConnectivityListener* listener_;
    bool keep_;
    unsigned long serial_;
    Reported lastReported_ = NONE;
    Timer timer_;
};
