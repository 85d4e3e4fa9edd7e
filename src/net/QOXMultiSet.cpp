#include "net/QOXMultiSet.h"

#include "net/QOXDescriptorSet.h"
#include "util/TraceFunctor.h"

#include <algorithm>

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

int QOXMultiSet::addDescriptor(QOXDescriptorSet* registrar, unsigned int bits)
{
    if ((mask() & bits) == bits)
        return 0;
    int added = 0;
    if ((bits & QOX_READ) && !(mask() & QOX_READ)) {
        registrar->readSet().add(read_);
        ++added;
    }
    if ((bits & QOX_WRITE) && !(mask() & QOX_WRITE)) {
        registrar->writeSet().add(write_);
        ++added;
    }
    if ((bits & QOX_EXCEPT) && !(mask() & QOX_EXCEPT)) {
        registrar->excptSet().add(excpt_);
        ++added;
    }
    readRegistered_ = read_;
    writeRegistered_ = write_;
    excptRegistered_ = excpt_;
    add(bits);
    registrar->add_handle(this);
    return added;
}

int QOXMultiSet::delDescriptor(QOXDescriptorSet* registrar, unsigned int bits)
{
    if ((mask() & bits) == 0)
        return 0;
    int removed = 0;
    if ((bits & QOX_READ) && (mask() & QOX_READ)) {
        registrar->readSet().sub(readRegistered_);
        ++removed;
    }
    if ((bits & QOX_WRITE) && (mask() & QOX_WRITE)) {
        registrar->writeSet().sub(writeRegistered_);
        ++removed;
    }
    if ((bits & QOX_EXCEPT) && (mask() & QOX_EXCEPT)) {
        registrar->excptSet().sub(excptRegistered_);
        ++removed;
    }
    sub(bits);
    if (mask() == 0)
        registrar->del_handle(this);
    return removed;
}

void QOXMultiSet::dump(const char* text)
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, text, "");
}
