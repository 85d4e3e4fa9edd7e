#include "net/QOXMultiSet.h"

#include "net/QOXDescriptorSet.h"
#include "util/NumberFormat.h"
#include "util/TraceFunctor.h"

#include <algorithm>
#include <utility>

namespace {
const char* const CLASSNAME = "QOXMultiSet";
}

QOXMultiSet::QOXMultiSet() : QOXDescriptor(nullptr) {}

QOXMultiSet::QOXMultiSet(QOXDescriptorHandler* handler) : QOXDescriptor(handler) {}

void QOXMultiSet::clear()
{
    for (FD* s : {&read_, &write_, &excpt_, &readRegistered_, &writeRegistered_, &excptRegistered_})
        s->zero();
}

int QOXMultiSet::reactor_register()
{
    unregisterKey(QOX_ALL);
    return registerKey(QOX_READ | QOX_WRITE);
}

int QOXMultiSet::reactor_unregister()
{
    return unregisterKey(QOX_ALL);
}

bool QOXMultiSet::isSet(FD* ready, unsigned int bits)
{
    return ((bits & mask() & QOX_READ) && read_.hasCommon(*ready)) ||
           ((bits & mask() & QOX_WRITE) && write_.hasCommon(*ready)) ||
           ((bits & mask() & QOX_EXCEPT) && excpt_.hasCommon(*ready));
}

bool QOXMultiSet::isHandle(int h)
{
    return h >= 0 && (read_.isSet(h) || write_.isSet(h) || excpt_.isSet(h));
}

int QOXMultiSet::maxHandle()
{
    return std::max({read_.maxHandle(), write_.maxHandle(), excpt_.maxHandle()});
}

void QOXMultiSet::watchAll(QOXDescriptorSet* registrar, FD& handles, unsigned int bit)
{
    for (int h = handles.first(); h != -1; h = handles.next())
        if (!registrar->watch(h, bit, this))
            VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "addDescriptor",
                      "ERROR: Descriptor " + n2s(h) + " cannot be watched (" + n2s(registrar->error()) + ")");
}

void QOXMultiSet::unwatchAll(QOXDescriptorSet* registrar, FD& handles, unsigned int bit)
{
    for (int h = handles.first(); h != -1; h = handles.next())
        registrar->unwatch(h, bit, this);
}

int QOXMultiSet::addDescriptor(QOXDescriptorSet* registrar, unsigned int bits)
{
    if ((mask() & bits) == bits)
        return 0;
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
    if (mask() == 0)
        registrar->del_handle(this);
    return interestCount(removed);
}

void QOXMultiSet::dump(const char* text)
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, text, "");
}
