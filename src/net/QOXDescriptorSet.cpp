#include "net/QOXDescriptorSet.h"

#include "net/QOXDescriptorHandler.h"
#include "thread/TimeValue.h"
#include "util/DeferredRelease.h"
#include "util/QoxAssert.h"
#include "util/TraceFunctor.h"

#include <sys/select.h>

#include <cerrno>
#include <cstdio>

namespace {
const char* const CLASSNAME = "QOXDEscriptorSet";
}

void QOXDescriptorSet::add_handle(QOXDescriptor* d)
{
    if (d->inList())
        return;
    list_.add(d->element());
    if (dispatching_)
        d->joinedInPass(pass_);
    if (maxHandle_ != -1 && d->maxHandle() > maxHandle_)
        maxHandle_ = d->maxHandle();
}

void QOXDescriptorSet::del_handle(QOXDescriptor* d)
{
    QOX_ASSERT(d->inList());
    if (dispatching_)
        removalPending_ = true;
    else
        list_.remove(d->element());
    maxHandle_ = -1;
}

int QOXDescriptorSet::getMax()
{
    if (maxHandle_ == -1) {
        for (DescriptorListElm* e = list_.first(); e != list_.sentinel(); e = e->next()) {
            int h = e->descriptor()->maxHandle();
            if (h > maxHandle_)
                maxHandle_ = h;
        }
    }
    return maxHandle_;
}

void QOXDescriptorSet::convert(const TimeValue& from, timeval& to)
{
    to.tv_sec = from.sec();
    to.tv_usec = from.usec();
}

int QOXDescriptorSet::select(TimeValue* wait)
{
    readSelect_ = readSet_;
    writeSelect_ = writeSet_;
    excptSelect_ = excptSet_;
    int highest = getMax();
    if (highest == -1)
        return -2;
    timeval tv{};
    timeval* tvp = nullptr;
    if (wait != nullptr) {
        convert(*wait, tv);
        tvp = &tv;
    }
    int n = ::select(highest + 1, readSelect_.selectPtr(), writeSelect_.selectPtr(), excptSelect_.selectPtr(), tvp);
    if (n < 0)
        error_ = errno;
    return n;
}

void QOXDescriptorSet::dispatchOne(QOXDescriptor* d, int& count)
{
    // isSet looks at the current mask, so interest dropped earlier in this walk is honoured.
    if (d->isSet(&readSelect_, QOX_READ)) {
        d->handler()->handle_input(d);
        ++count;
    }
    if (d->isSet(&writeSelect_, QOX_WRITE)) {
        d->handler()->handle_output(d);
        ++count;
    }
    if (d->isSet(&excptSelect_, QOX_EXCEPT)) {
        d->handler()->handle_excpt(d);
        ++count;
    }
}

int QOXDescriptorSet::dispatch_handlers()
{
    dispatching_ = true;
    removalPending_ = false;
    ++pass_;
    int count = 0;
    // Descriptors are only unlinked by remove_handles and only appended meanwhile, so the
    // successor of the current element stays valid across the handler calls.
    for (DescriptorListElm* e = list_.first(); e != list_.sentinel(); e = e->next()) {
        QOXDescriptor* d = e->descriptor();
        if (d->joinedInPass() != pass_)
            dispatchOne(d, count);
    }
    while (removalPending_) {
        removalPending_ = false;
        remove_handles();
    }
    dispatching_ = false;
    runReleasesAfterPass();
    return count;
}

void QOXDescriptorSet::runReleasesAfterPass()
{
    // A release may free objects whose releases are also waiting, so take them one at a time.
    while (!releasesAfterPass_.empty()) {
        DeferredRelease* release = releasesAfterPass_.front();
        releasesAfterPass_.erase(releasesAfterPass_.begin());
        release->passEnded();
    }
}

void QOXDescriptorSet::forgetRelease(DeferredRelease* release)
{
    std::erase(releasesAfterPass_, release);
}

int QOXDescriptorSet::remove_handles()
{
    int removed = 0;
    DescriptorListElm* e = list_.first();
    while (e != list_.sentinel()) {
        DescriptorListElm* next = e->next();
        QOXDescriptor* d = e->descriptor();
        if (d->mask() == 0) {
            list_.remove(e);
            ++removed;
            d->handler()->handle_close(d, 0); // may delete d and its handler
        }
        e = next;
    }
    return removed;
}

void QOXDescriptorSet::reset()
{
    QOX_ASSERT(!dispatching_);
    while (!list_.empty()) {
        QOXDescriptor* d = list_.first()->descriptor();
        if (d->unregisterKey(QOX_ALL) <= 0 && d->inList())
            list_.remove(d->element()); // nothing left to unregister, but still listed
    }
    readSet_.zero();
    writeSet_.zero();
    excptSet_.zero();
    readSelect_.zero();
    writeSelect_.zero();
    excptSelect_.zero();
    maxHandle_ = -1;
}

void QOXDescriptorSet::verify()
{
    struct Check {
        FD* set;
        const char* complaint;
    };
    Check checks[] = {{&readSet_, "au"}, {&writeSet_, "au2"}, {&excptSet_, "au3"}};
    for (Check& c : checks) {
        for (int h = c.set->first(); h != -1; h = c.set->next()) {
            bool claimed = false;
            for (DescriptorListElm* e = list_.first(); e != list_.sentinel() && !claimed; e = e->next())
                claimed = e->descriptor()->isHandle(h);
            if (!claimed)
                std::printf("%s\n", c.complaint);
        }
    }
}

void QOXDescriptorSet::dump(unsigned int which)
{
    if (!TraceFunctor<TraceWrapper>::isOn(TGroup::TCP, TLevel::INFO))
        return; // no need to walk the list
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "dump", "Begin", "");
    for (DescriptorListElm* e = list_.first(); e != list_.sentinel(); e = e->next()) {
        QOXDescriptor* d = e->descriptor();
        if (which & 1) {
            if (d->isSet(&readSet_, QOX_READ))
                d->dump("READ Set");
            if (d->isSet(&writeSet_, QOX_WRITE))
                d->dump("WRITE Set");
            if (d->isSet(&excptSet_, QOX_EXCEPT))
                d->dump("EXCPT Set");
        }
        if (which & 2) {
            if (d->isSet(&readSelect_, QOX_READ))
                d->dump("READ Select Set");
            if (d->isSet(&writeSelect_, QOX_WRITE))
                d->dump("WRITE Select Set");
            if (d->isSet(&excptSelect_, QOX_EXCEPT))
                d->dump("EXCPT Select Set");
        }
    }
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "dump", "End", "");
}
