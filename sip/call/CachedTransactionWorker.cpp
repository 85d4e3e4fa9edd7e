#include "sip/call/CachedTransactionWorker.h"

#include "sip/call/CallTransaction.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const CachedTransactionWorker::CLASSNAME = "CachedTransactionWorker";

void CachedTransactionWorker::start(std::vector<CallTransaction*> transactions)
{
    (new CachedTransactionWorker(std::move(transactions)))->pass.schedule();
}

CachedTransactionWorker::CachedTransactionWorker(std::vector<CallTransaction*> transactions)
    : transactions(std::move(transactions)),
      pass(
          nullptr, [this] { replay(); }, "CachedTransactionWorker")
{
}

void CachedTransactionWorker::replay()
{
    for (CallTransaction* transaction : transactions) {
        VDC_TRACE(TGroup::SIP, TLevel::INFO, "onTimeout", "Handling request again after own reinviting!");
        transaction->replay();
    }
    delete this;
}
