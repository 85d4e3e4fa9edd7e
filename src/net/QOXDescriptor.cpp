/*
 * Keeps descriptors in an intrusive circular list and records which interest a wait found ready on
 * each. Registration runs from the descriptor through its handler and reactor to the registrar,
 * which is then handed to the virtual addDescriptor or delDescriptor. A descriptor must leave its
 * list before it is destroyed.
 */
#include "net/QOXDescriptor.h"

#include "net/QOXDescriptorHandler.h"
#include "net/QOXDescriptorSet.h"
#include "util/QoxAssert.h"
#include "util/Reactor.h"
#include "util/ReactorImplementation.h"

DescriptorListElm::~DescriptorListElm()
{
    QOX_ASSERT(!inList());
}

DescriptorList::DescriptorList() : DescriptorListElm(nullptr)
{
    next_ = this;
    prev_ = this;
}

DescriptorList::~DescriptorList()
{
    QOX_ASSERT(first() == last());
    QOX_ASSERT(first() == this);
    // The head links to itself and so counts as inList; clearing both links lets the base
    // destructor's assertion hold.
    next_ = nullptr;
    prev_ = nullptr;
}

void DescriptorList::add(DescriptorListElm* e)
{
    QOX_ASSERT(!e->inList());
    e->prev_ = prev_;
    e->next_ = this;
    prev_->next_ = e;
    prev_ = e;
}

void DescriptorList::remove(DescriptorListElm* e)
{
    QOX_ASSERT(e->inList());
    e->prev_->next_ = e->next_;
    e->next_->prev_ = e->prev_;
    e->next_ = nullptr;
    e->prev_ = nullptr;
}

QOXDescriptor::QOXDescriptor(QOXDescriptorHandler* handler) : element_(this), handler_(handler) {}

QOXDescriptor::~QOXDescriptor()
{
    QOX_ASSERT(!inList());
}

QOXDescriptorSet* QOXDescriptor::registrar() const
{
    if (handler_ == nullptr || handler_->reactor() == nullptr)
        return nullptr;
    return handler_->reactor()->implementation()->registrar();
}

int QOXDescriptor::registerKey(unsigned int bits)
{
    QOXDescriptorSet* r = registrar();
    return r != nullptr ? addDescriptor(r, bits) : -1;
}

int QOXDescriptor::unregisterKey(unsigned int bits)
{
    QOXDescriptorSet* r = registrar();
    return r != nullptr ? delDescriptor(r, bits) : 0;
}

bool QOXDescriptor::canDelete()
{
    if (!inList())
        return true;
    QOXDescriptorSet* r = registrar();
    return r == nullptr || !r->dispatching();
}

// A new wait number drops the old bits: for wait 7, READ then WRITE returns true, then false, and
// leaves 5.
bool QOXDescriptor::addReady(unsigned long wait, unsigned int bits)
{
    const bool first = readyWait_ != wait;
    if (first) {
        readyWait_ = wait;
        readyBits_ = 0;
    }
    readyBits_ |= bits;
    return first;
}
