#pragma once

#include "stun/DiscoveryQuery.h"

class ConnectivityListener;

// One registration for UDP-connectivity results, owned by the client's list. It passes on
// only changes; its time-out reports no connectivity when no result came in time.
class ConnectivityQuery : public DiscoveryQuery<ConnectivityListener> {
public:
    ConnectivityQuery(StunClient& client, ConnectivityListener* listener, bool keep, unsigned long serial);

    // The listener may remove this query inside the call: nothing of it is touched after.
    void onResult(bool udpWorks);
    void onTimeout(const void* arg) override;

private:
    // What the listener was last told.
    enum Reported { NOTHING = 0, NO = 1, YES = 2 };

    Reported lastReported_ = NOTHING;
};
