/*
 * Runs a reactor pass in two calls: select waits in the kernel and gathers the owners of ready
 * handles into ready_, then dispatch_handlers calls their handlers. Interest arrives through watch
 * and add_handle and leaves through unwatch and del_handle. Outside a walk del_handle unlinks at
 * once; during one it only raises removalPending_, and remove_handles unlinks afterwards.
 * waitNumber_ ties a descriptor's ready bits to the wait that found them.
 */
#include "net/QOXDescriptorSet.h"

#include "net/QOXDescriptorHandler.h"
#include "thread/TimeValue.h"
#include "util/DeferredRelease.h"
#include "util/QoxAssert.h"
#include "util/TraceFunctor.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {
const char* const CLASSNAME = "QOXDEscriptorSet";

// Sets or clears a handle in the three sets of a kind, for each kind in bits.
void markInSets(FD& read, FD& write, FD& excpt, int handle, unsigned int bits, bool on)
{
    // The FD sets have a fixed size, so a handle outside it, or -1, is left out of them; the
    // kernel watch does not depend on these copies.
    if (handle < 0 || handle >= FD::SIZE)
        return;
    for (auto [bit, set] : {std::pair{QOX_READ, &read}, {QOX_WRITE, &write}, {QOX_EXCEPT, &excpt}}) {
        if ((bits & bit) == 0)
            continue;
        if (on)
            set->set(handle);
        else
            set->clr(handle);
    }
}
} // namespace

void QOXDescriptorSet::add_handle(QOXDescriptor* d)
{
    // A descriptor that drops its last interest and registers again within one walk is still
    // listed. It keeps its place, and remove_handles passes over it because its mask is no longer
    // 0.
    if (d->inList())
        return;
    list_.add(d->element());
    // The rising number is the key by which collectReady sorts, so it has to grow with each
    // descriptor linked.
    d->listOrder(++nextListOrder_);
    // A stale -1 stays for getMax to recompute. A known maximum can only rise here, for example
    // from 7 to 9 when a descriptor with handle 9 joins.
    if (maxHandle_ != -1 && d->maxHandle() > maxHandle_)
        maxHandle_ = d->maxHandle();
}

void QOXDescriptorSet::del_handle(QOXDescriptor* d)
{
    QOX_ASSERT(d->inList());
    // Unlinking now would break the rule that a descriptor in walking_ outlives its turn, so the
    // element stays listed until the walk is over.
    if (dispatching_) {
        removalPending_ = true;
    } else {
        list_.remove(d->element());
        std::erase(ready_, d); // it may be destroyed before the next walk
    }
    maxHandle_ = -1;
}

bool QOXDescriptorSet::watch(int handle, unsigned int bits, QOXDescriptor* owner)
{
    // The kernel is asked first, so a refused handle never shows up in the registered sets.
    if (!watchSet_.watch(handle, bits, owner)) {
        error_ = watchSet_.error();
        return false;
    }
    markInSets(readSet_, writeSet_, excptSet_, handle, bits, true);
    return true;
}

void QOXDescriptorSet::unwatch(int handle, unsigned int bits, QOXDescriptor* owner)
{
    if (watchSet_.unwatch(handle, bits, owner))
        markInSets(readSet_, writeSet_, excptSet_, handle, bits, false);
}

int QOXDescriptorSet::getMax()
{
    // The list is walked only after a removal made the value stale. With an empty list the result
    // stays -1, below any real handle.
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
    // Everything from the previous wait is dropped before the early returns, so after -2 or -1 a
    // dispatch finds no descriptor to call.
    readSelect_.zero();
    writeSelect_.zero();
    excptSelect_.zero();
    ready_.clear();
    ++waitNumber_;
    if (watchSet_.empty())
        return -2;
    int n = watchSet_.wait(wait);
    if (n < 0) {
        error_ = watchSet_.error();
        return -1;
    }
    collectReady(n);
    return n;
}

void QOXDescriptorSet::collectReady(int count)
{
    for (int i = 0; i < count; ++i) {
        const EpollWatchSet::Ready r = watchSet_.ready(i);
        if (r.owner == nullptr)
            continue;
        // Readiness comes per handle but dispatch goes per descriptor, so bits are gathered in the
        // owner, and addReady's answer decides whether it joins ready_. The count select returns
        // is therefore of handles, not of owners.
        if (r.owner->addReady(waitNumber_, r.bits))
            ready_.push_back(r.owner);
        markInSets(readSelect_, writeSelect_, excptSelect_, r.handle, r.bits, true);
    }
    // Called in the order of the list, as a walk over all of it would.
    std::sort(ready_.begin(), ready_.end(),
              [](const QOXDescriptor* a, const QOXDescriptor* b) { return a->listOrder() < b->listOrder(); });
}

void QOXDescriptorSet::dispatchOne(QOXDescriptor* d, int& count)
{
    // The current mask is looked at, so interest dropped earlier in this walk is honoured, and a
    // socket closed meanwhile has no handle left to be ready.
    const unsigned int ready = d->readyBits(waitNumber_);
    // This is evaluated afresh before each of the three calls. If handle_input closes the socket
    // or drops write interest, handle_output is not called, even though the write bit was in
    // ready.
    auto due = [d, ready](unsigned int bit) { return (ready & bit) != 0 && (d->mask() & bit) != 0 && d->valid(); };
    if (due(QOX_READ)) {
        d->handler()->handle_input(d);
        ++count;
    }
    if (due(QOX_WRITE)) {
        d->handler()->handle_output(d);
        ++count;
    }
    if (due(QOX_EXCEPT)) {
        d->handler()->handle_excpt(d);
        ++count;
    }
}

int QOXDescriptorSet::dispatch_handlers()
{
    dispatching_ = true;
    removalPending_ = false;
    int count = 0;
    // Listed descriptors are only unlinked by remove_handles, after the walk, so every one
    // taken here outlives its turn.
    walking_.swap(ready_);
    ready_.clear();
    for (QOXDescriptor* d : walking_)
        dispatchOne(d, count);
    walking_.clear();
    // The flag is lowered before the call because a handle_close may unregister further
    // descriptors. Their del_handle raises it again, as dispatching_ is still true, and another
    // round collects them.
    while (removalPending_) {
        removalPending_ = false;
        remove_handles();
    }
    // Lowered before the releases run, so a descriptor unregistered by one of them is unlinked at
    // once instead of waiting for a walk that has ended.
    dispatching_ = false;
    runReleasesAfterPass();
    return count;
}

void QOXDescriptorSet::runReleasesAfterPass()
{
    // A release may free objects whose releases are also waiting, so take them one at a time.
    while (!releasesAfterPass_.empty()) {
        // The entry leaves the vector before passEnded runs, since that call may change the vector
        // through forgetRelease or releaseAfterPass.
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
        // The successor is read first because e belongs to d, which may be gone once handle_close
        // returns.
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
    // During a walk del_handle leaves the element in the list, so the loop below would never see
    // the list become empty.
    QOX_ASSERT(!dispatching_);
    while (!list_.empty()) {
        QOXDescriptor* d = list_.first()->descriptor();
        // Each turn has to take the first element out, or the loop would not end. When
        // unregisterKey reports nothing removed, the element is unlinked by hand.
        if (d->unregisterKey(QOX_ALL) <= 0 && d->inList())
            list_.remove(d->element()); // nothing left to unregister, but still listed
    }
    readSet_.zero();
    writeSet_.zero();
    excptSet_.zero();
    readSelect_.zero();
    writeSelect_.zero();
    excptSelect_.zero();
    ready_.clear();
    maxHandle_ = -1;
}

void QOXDescriptorSet::verify()
{
    struct Check {
        FD* set;
        const char* complaint;
    };
    Check checks[] = {{&readSet_, "au"}, {&writeSet_, "au2"}, {&excptSet_, "au3"}};
    // Looks for handles marked in a registered set that no listed descriptor claims. If 12 is in
    // readSet_ and every isHandle(12) answers false, "au" is printed. Each handle may walk the
    // whole list.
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
    struct Line {
        unsigned int which;
        unsigned int bit;
        const char* text;
    };
    const Line lines[] = {{1, QOX_READ, "READ Set"},
                          {1, QOX_WRITE, "WRITE Set"},
                          {1, QOX_EXCEPT, "EXCPT Set"},
                          {2, QOX_READ, "READ Select Set"},
                          {2, QOX_WRITE, "WRITE Select Set"},
                          {2, QOX_EXCEPT, "EXCPT Select Set"}};
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "dump", "Begin", "");
    for (DescriptorListElm* e = list_.first(); e != list_.sentinel(); e = e->next()) {
        QOXDescriptor* d = e->descriptor();
        // Registered sets are the masks; the select copies what the last wait found ready.
        const unsigned int registered = d->mask();
        const unsigned int ready = registered & d->readyBits(waitNumber_);
        // which combines 1 for registered and 2 for ready. With 3, a descriptor with read and
        // write interest of which only read is ready gives "READ Set", "WRITE Set" and "READ
        // Select Set".
        for (const Line& line : lines)
            if ((which & line.which) != 0 && ((line.which == 1 ? registered : ready) & line.bit) != 0)
                d->dump(line.text);
    }
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "dump", "End", "");
}
