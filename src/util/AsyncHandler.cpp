/*
 * Binds a handler to the manager that delivers its events and passes notifications on to it.
 * Binding, rebinding and the destructor's unbinding all end in setManager, which keeps the pointer
 * and the managers' tables in step.
 */
#include "util/AsyncHandler.h"

#include "util/AsyncManager.h"
#include "util/Reactor.h"
#include "util/ReactorImplementation.h"

AsyncHandler::AsyncHandler(Reactor* reactor)
{
    setReactor(reactor != nullptr ? reactor : Reactor::instance());
}

AsyncHandler::~AsyncHandler()
{
    detatch();
}

void AsyncHandler::setReactor(Reactor* reactor)
{
    setManager(reactor != nullptr ? reactor->implementation()->asyncManager() : nullptr);
}

void AsyncHandler::setManager(AsyncManager* manager)
{
    if (manager == manager_)
        return;
    // Must come before the new registration, which overwrites the id that the old manager needs to
    // find this handler's slot.
    if (manager_ != nullptr)
        manager_->unregisterHandler(this);
    manager_ = manager;
    if (manager_ != nullptr)
        manager_->registerHandler(this);
}

bool AsyncHandler::canNotify() const
{
    return manager_ != nullptr && manager_->isOpen();
}

int AsyncHandler::notifierError() const
{
    return manager_ != nullptr ? manager_->openError() : 0;
}

bool AsyncHandler::notify(unsigned int event)
{
    // Without a notifier there is nobody to wake.
    return manager_ != nullptr && manager_->notify(this, event);
}
