#include "util/DeferredRelease.h"

#include "net/QOXDescriptor.h"
#include "net/QOXDescriptorSet.h"
#include "util/QoxAssert.h"

DeferredRelease::DeferredRelease(std::function<void()> free, QOXDescriptor* descriptor)
    : free_(std::move(free)),
      descriptor_(descriptor)
{
}

DeferredRelease::~DeferredRelease()
{
    // Reached through free_ or with the owner torn down by its own reactor: either way no pass
    // may call back into it.
    if (waitingForPass_ && descriptor_ != nullptr && descriptor_->registrar() != nullptr)
        descriptor_->registrar()->forgetRelease(this);
}

bool DeferredRelease::dispatchWalking() const
{
    if (descriptor_ == nullptr || !descriptor_->inList())
        return false;
    QOXDescriptorSet* registrar = descriptor_->registrar();
    return registrar != nullptr && registrar->dispatching();
}

void DeferredRelease::release()
{
    requested_ = true;
    if (holds_ > 0 || waitingForPass_)
        return;
    if (dispatchWalking()) {
        waitingForPass_ = true;
        descriptor_->registrar()->releaseAfterPass(this);
        return;
    }
    freeOwner();
}

void DeferredRelease::passEnded()
{
    waitingForPass_ = false;
    release();
}

void DeferredRelease::freeOwner()
{
    // Copied out: free_ lives inside the owner it deletes.
    std::function<void()> free = std::move(free_);
    free();
}

DeferredRelease::Hold::Hold(DeferredRelease& release) : release_(release)
{
    ++release_.holds_;
}

DeferredRelease::Hold::~Hold()
{
    QOX_ASSERT(release_.holds_ > 0);
    if (--release_.holds_ == 0 && release_.requested_)
        release_.release();
}
