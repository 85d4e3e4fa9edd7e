/*
 * Lets one descriptor carry many handles by watching each of them under the same owner. The owner
 * fills the read, write and exception sets, and reactor_register puts them into effect; later
 * edits to the sets change nothing in the kernel until then. The copies taken on registration are
 * what delDescriptor later unwatches.
 */
#include "net/QOXMultiSet.h"

#include "net/FD.h"
#include "net/QOXDescriptorSet.h"
#include "util/NumberFormat.h"
#include "util/TraceFunctor.h"

#include <algorithm>
#include <utility>

namespace {
const char* const CLASSNAME = "QOXMultiSet";

bool anyIn(const QOXMultiSet::Handles& handles, const FD& ready)
{
    // One ready handle is enough; an empty set answers false.
    return std::any_of(handles.begin(), handles.end(), [&ready](int h) { return ready.isSet(h); });
}

int highest(const QOXMultiSet::Handles& handles)
{
    // std::set is ordered, so the last element is the largest. The -1 for an empty set loses
    // against any real handle in maxHandle.
    return handles.empty() ? -1 : *handles.rbegin();
}
} // namespace

QOXMultiSet::QOXMultiSet() : QOXDescriptor(nullptr) {}

QOXMultiSet::QOXMultiSet(QOXDescriptorHandler* handler) : QOXDescriptor(handler) {}

void QOXMultiSet::clear()
{
    // The registered copies are emptied too, and delDescriptor works from them, so the call
    // belongs after an unregister.
    for (Handles* s : {&read_, &write_, &excpt_, &readRegistered_, &writeRegistered_, &excptRegistered_})
        s->clear();
}

int QOXMultiSet::reactor_register()
{
    // Clearing the mask first keeps addDescriptor from returning early on bits it already has. If
    // {5, 6} was registered and the sets now hold {6, 7}, then 5 and 6 are unwatched before 6 and
    // 7 are watched.
    unregisterKey(QOX_ALL);
    return registerKey(QOX_READ | QOX_WRITE);
}

int QOXMultiSet::reactor_unregister()
{
    return unregisterKey(QOX_ALL);
}

bool QOXMultiSet::isSet(FD* ready, unsigned int bits)
{
    return ((bits & mask() & QOX_READ) && anyIn(read_, *ready)) ||
           ((bits & mask() & QOX_WRITE) && anyIn(write_, *ready)) ||
           ((bits & mask() & QOX_EXCEPT) && anyIn(excpt_, *ready));
}

bool QOXMultiSet::isHandle(int h)
{
    return read_.contains(h) || write_.contains(h) || excpt_.contains(h);
}

int QOXMultiSet::maxHandle()
{
    return std::max({highest(read_), highest(write_), highest(excpt_)});
}

void QOXMultiSet::watchAll(QOXDescriptorSet* registrar, const Handles& handles, unsigned int bit)
{
    // A refused handle is only traced and the loop goes on, so one bad handle does not cost the
    // others their watch.
    for (int h : handles)
        if (!registrar->watch(h, bit, this))
            VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "addDescriptor",
                      "ERROR: Descriptor " + n2s(h) + " cannot be watched (" + n2s(registrar->error()) + ")");
}

void QOXMultiSet::unwatchAll(QOXDescriptorSet* registrar, const Handles& handles, unsigned int bit)
{
    for (int h : handles)
        registrar->unwatch(h, bit, this);
}

int QOXMultiSet::addDescriptor(QOXDescriptorSet* registrar, unsigned int bits)
{
    if ((mask() & bits) == bits)
        return 0;
    // Only new bits lead to a watch. With read held and read and write asked for, added is write
    // alone, and the answer is computed from that.
    const unsigned int added = bits & ~mask();
    for (auto [bit, own] : {std::pair{QOX_READ, &read_}, {QOX_WRITE, &write_}, {QOX_EXCEPT, &excpt_}})
        if ((added & bit) != 0)
            watchAll(registrar, *own, bit);
    readRegistered_ = read_;
    writeRegistered_ = write_;
    excptRegistered_ = excpt_;
    add(bits);
    registrar->add_handle(this);
    return interestCount(added);
}

int QOXMultiSet::delDescriptor(QOXDescriptorSet* registrar, unsigned int bits)
{
    const unsigned int removed = bits & mask();
    if (removed == 0)
        return 0;
    // What was registered, even if the owner changed its sets meanwhile.
    for (auto [bit, registered] :
         {std::pair{QOX_READ, &readRegistered_}, {QOX_WRITE, &writeRegistered_}, {QOX_EXCEPT, &excptRegistered_}})
        if ((removed & bit) != 0)
            unwatchAll(registrar, *registered, bit);
    sub(bits);
    // The mask must already be reduced here: del_handle may be deferred, and remove_handles
    // recognises the descriptor by its mask of 0.
    if (mask() == 0)
        registrar->del_handle(this);
    return interestCount(removed);
}

void QOXMultiSet::dump(const char* text)
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, text, "");
}
