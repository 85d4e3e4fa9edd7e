#pragma once

#include "util/NextPass.h"

#include <vector>

class CallTransaction;

// Replays the requests a call held back during the proxy's own re-INVITE, in their order, on
// the reactor's next pass; it deletes itself afterwards. The transactions are not its own.
class CachedTransactionWorker {
public:
    static const char* const CLASSNAME;

    // Takes a copy of the list and schedules the replay.
    static void start(std::vector<CallTransaction*> transactions);

    CachedTransactionWorker(const CachedTransactionWorker&) = delete;
    CachedTransactionWorker& operator=(const CachedTransactionWorker&) = delete;

private:
    explicit CachedTransactionWorker(std::vector<CallTransaction*> transactions);
    ~CachedTransactionWorker() = default;
    void replay();

    std::vector<CallTransaction*> transactions;
    NextPass pass;
};
