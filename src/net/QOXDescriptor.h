#pragma once

class FD;
class QOXDescriptor;
class QOXDescriptorHandler;
class QOXDescriptorSet;

// Interest bits of a registration.
enum QOXInterest : unsigned int {
    QOX_READ = 1,  // also: a connection waiting to be accepted
    QOX_WRITE = 4, // also: a connect that completed
    QOX_EXCEPT = 8,
    QOX_ALL = 13
};

// How many of read, write and exception the bits name.
inline int interestCount(unsigned int bits)
{
    return ((bits & QOX_READ) != 0) + ((bits & QOX_WRITE) != 0) + ((bits & QOX_EXCEPT) != 0);
}

// The link embedded in every descriptor, so that registering allocates nothing.
class DescriptorListElm {
public:
    explicit DescriptorListElm(QOXDescriptor* owner) : owner_(owner) {}
    ~DescriptorListElm();
    DescriptorListElm(const DescriptorListElm&) = delete;
    DescriptorListElm& operator=(const DescriptorListElm&) = delete;

    bool inList() const { return next_ != nullptr || prev_ != nullptr; }
    DescriptorListElm* next() const { return next_; }
    DescriptorListElm* prev() const { return prev_; }
    QOXDescriptor* descriptor() const { return owner_; }

private:
    friend class DescriptorList;
    DescriptorListElm* next_ = nullptr;
    DescriptorListElm* prev_ = nullptr;
    QOXDescriptor* owner_;
};

// Circular list of descriptors in registration order; its own head is the sentinel.
class DescriptorList : private DescriptorListElm {
public:
    DescriptorList();
    ~DescriptorList();

    void add(DescriptorListElm* e);
    void remove(DescriptorListElm* e);
    bool empty() const { return next() == sentinel(); }
    DescriptorListElm* first() const { return next(); }
    DescriptorListElm* last() const { return prev(); }
    const DescriptorListElm* sentinel() const { return this; }
};

// Anything a reactor can watch for read, write or exception interest.
class QOXDescriptor {
public:
    explicit QOXDescriptor(QOXDescriptorHandler* handler);
    virtual ~QOXDescriptor();
    QOXDescriptor(const QOXDescriptor&) = delete;
    QOXDescriptor& operator=(const QOXDescriptor&) = delete;

    virtual bool valid() = 0;
    // Both answer the number of handle sets changed, or -1 when the registration is refused.
    virtual int addDescriptor(QOXDescriptorSet* registrar, unsigned int bits) = 0;
    virtual int delDescriptor(QOXDescriptorSet* registrar, unsigned int bits) = 0;
    virtual bool isSet(FD* ready, unsigned int bits) = 0;
    virtual bool isHandle(int h) = 0;
    virtual int maxHandle() = 0;
    virtual void dump(const char* text) = 0;

    void handler(QOXDescriptorHandler* h) { handler_ = h; }
    QOXDescriptorHandler* handler() const { return handler_; }
    unsigned int mask() const { return mask_; }
    void add(unsigned int bits) { mask_ |= bits; }
    void sub(unsigned int bits) { mask_ &= ~bits; }
    bool inList() const { return element_.inList(); }
    bool rd_set() const { return (mask_ & QOX_READ) != 0; }

    // Register with / unregister from the handler's reactor.
    int registerKey(unsigned int bits);
    int unregisterKey(unsigned int bits);
    // False only while the reactor is walking a list this descriptor is still in.
    bool canDelete();
    // The registrar of the handler's reactor; null without one.
    QOXDescriptorSet* registrar() const;

    DescriptorListElm* element() { return &element_; }
    // Its place in the registrar's list, as a number that grows with every joining (see
    // QOXDescriptorSet: ready descriptors are called in this order).
    unsigned long listOrder() const { return listOrder_; }
    void listOrder(unsigned long order) { listOrder_ = order; }
    // The interest the registrar's last wait found ready, summed over the descriptor's handles.
    unsigned int readyBits(unsigned long wait) const { return readyWait_ == wait ? readyBits_ : 0; }
    // Answers whether this is the first readiness recorded for that wait.
    bool addReady(unsigned long wait, unsigned int bits);

private:
    DescriptorListElm element_;
    QOXDescriptorHandler* handler_;
    unsigned int mask_ = 0;
    unsigned long listOrder_ = 0;
    unsigned long readyWait_ = 0;
    unsigned int readyBits_ = 0;
};
