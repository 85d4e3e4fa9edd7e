#pragma once

#include "util/NextPass.h"

#include <memory>
#include <vector>

class Call;
class CallTransaction;
class DeferredDelete;

// Replays the requests a call held back during the proxy's own re-INVITE, in their order, on
// the reactor's next pass; the proxy's deferred deletes hold it until then and delete it
// afterwards, or at a stop that comes first. The transactions are not its own.
class CachedTransactionWorker {
public:
    static const char* const CLASSNAME;

    // Schedules the replay; the call keeps its cached requests until then, so that a CANCEL in
    // between still finds its INVITE held, and a call gone by then has answered them itself.
    static void start(Call& call, DeferredDelete& deletes);

    ~CachedTransactionWorker() = default;
    CachedTransactionWorker(const CachedTransactionWorker&) = delete;
    CachedTransactionWorker& operator=(const CachedTransactionWorker&) = delete;

private:
    CachedTransactionWorker(Call& call, DeferredDelete& deletes);
    void replay();

    Call* const call;
    const std::weak_ptr<const bool> callAlive;
    DeferredDelete& deletes;
    NextPass pass;
};
