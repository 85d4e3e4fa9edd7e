/*
 * Runs a call's held transactions once and then gives itself up to the deferred deletes that own
 * it.
 */
#include "sip/call/CachedTransactionWorker.h"

#include "sip/call/Call.h"
#include "sip/call/CallTransaction.h"
#include "sip/call/DeferredDelete.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const CachedTransactionWorker::CLASSNAME = "CachedTransactionWorker";

void CachedTransactionWorker::start(Call& call, DeferredDelete& deletes)
{
    deletes.keep(std::unique_ptr<CachedTransactionWorker>(new CachedTransactionWorker(call, deletes)))->pass.schedule();
}

CachedTransactionWorker::CachedTransactionWorker(Call& call, DeferredDelete& deletes)
    : call(&call),
      callAlive(call.lifeToken()),
      deletes(deletes),
      pass(
          nullptr, [this] { replay(); }, "CachedTransactionWorker")
{
}

void CachedTransactionWorker::replay()
{
    // The token is tested first, because the raw call pointer dangles once the call is gone. The
    // loop works on a list of its own, so a request cached during a replay stays with the call.
    const std::vector<CallTransaction*> transactions =
        callAlive.expired() ? std::vector<CallTransaction*>() : call->takeCachedTransactions();
    for (CallTransaction* transaction : transactions) {
        VDC_TRACE(TGroup::SIP, TLevel::INFO, "onTimeout", "Handling request again after own reinviting!");
        transaction->replay();
    }
    // Stays the last step: the worker may be deleted through this, so no member may be used
    // afterwards.
    deletes.done(this);
}
