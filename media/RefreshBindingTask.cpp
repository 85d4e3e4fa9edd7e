/*
 * Repeats a STUN probe to one address at a fixed period. The constructor arms the first wait, and
 * each timeout arms the next and sends a probe through the sender. Either outcome just clears
 * transaction_, which is set only while a probe is outstanding.
 */
#include "media/RefreshBindingTask.h"

#include "media/StunSender.h"
#include "stun/StunTransaction.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const RefreshBindingTask::CLASSNAME = "RefreshBindingTask";

// wait_ is initialised from clock_ and periodMs_, so it must stay declared after both.
RefreshBindingTask::RefreshBindingTask(StunSender& sender, std::string user, std::string password,
                                       const InetAddr& address, unsigned priority, StunClock& clock, int periodMs)
    : sender_(sender),
      user_(std::move(user)),
      password_(std::move(password)),
      address_(address),
      priority_(priority),
      clock_(clock),
      periodMs_(periodMs),
      wait_(clock_.startWait(*this, periodMs_, ""))
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "ctor", sender_.toString(),
              "Refreshing the binding of " + sender_.toString() + " towards " + address_.get_host_addr_port() +
                  " every " + std::to_string(periodMs_) + " ms");
}

RefreshBindingTask::~RefreshBindingTask()
{
    cancelProbe();
}

void RefreshBindingTask::onTimeout(const void*)
{
    // Arming first keeps the period independent of how the probe ends; a probe still unanswered
    // after a full period is withdrawn before its successor goes out.
    wait_ = clock_.startWait(*this, periodMs_, "");
    cancelProbe();
    // The probe is recorded again under the same address: no refresh is pending while this one
    // runs, so recording it cannot end this task.
    transaction_ = sender_.probe(this, user_, password_, address_, priority_, false);
}

void RefreshBindingTask::cancelProbe()
{
    if (transaction_ == nullptr)
        return;
    // Cleared before the cancel, so code reached from inside it finds no probe outstanding.
    StunTransaction* outstanding = transaction_;
    transaction_ = nullptr;
    outstanding->cancel();
}

void RefreshBindingTask::probeFailed(StunFailureReason, const std::string&)
{
    transaction_ = nullptr;
}

void RefreshBindingTask::probeSucceeded(const std::string&, const InetAddr&)
{
    transaction_ = nullptr;
}
