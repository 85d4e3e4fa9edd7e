#include "util/MessageQueue.h"

#include <cassert>

#include "thread/TimeValue.h"
#include "thread/TimerUtil.h"
#include "util/MessageBlock.h"

namespace {
bool isNoWait(const TimeValue* timeout)
{
    return timeout != nullptr && *timeout == TimeValue::zero;
}

// A wait on a condition bounded by an absolute deadline, so that wake-ups that find the queue
// unchanged wait only for the time left.
class Deadline {
public:
    explicit Deadline(const TimeValue* timeout)
        : unlimited_(timeout == nullptr),
          end_(unlimited_ ? 0 : TimerUtil::monotonicMs() + timeout->msec())
    {
    }

    // false when the time ran out or the wait failed.
    bool wait(Condition& condition) const
    {
        if (unlimited_)
            return condition.wait() == 0;
        long left = end_ - TimerUtil::monotonicMs();
        if (left < 1)
            return false;
        return condition.WaitTimeout(static_cast<unsigned long>(left)) == 0;
    }

private:
    bool unlimited_;
    long end_;
};
} // namespace

MessageQueue::MessageQueue(unsigned long highWaterMark, bool deleteObjectsOnFlush)
    : notFull_(mutex_),
      notEmpty_(mutex_),
      highWaterMark_(highWaterMark),
      deleteObjectsOnFlush_(deleteObjectsOnFlush)
{
}

MessageQueue::~MessageQueue()
{
    flush();
}

int MessageQueue::enqueue(MessageBlock* b, const TimeValue* timeout)
{
    assert(b->next() == 0);
    int locked = mutex_.acquire();
    assert(locked == 0);
    (void)locked;
    if (fullLocked()) {
        if (isNoWait(timeout)) {
            mutex_.release();
            return -1;
        }
        notEmpty_.signal(); // let a consumer make room
        Deadline deadline(timeout);
        while (fullLocked() && deadline.wait(notFull_)) {
        }
        if (fullLocked()) {
            mutex_.release();
            return -1;
        }
    }
    if (tail_ == nullptr) {
        head_ = b;
    } else {
        tail_->next(b);
    }
    tail_ = b;
    bytes_ += b->length();
    // Every insertion signals: with more than one consumer a signal only on the empty to
    // non-empty step could leave a consumer asleep beside a waiting block.
    notEmpty_.signal();
    mutex_.release();
    return 0;
}

int MessageQueue::dequeue(MessageBlock*& b, const TimeValue* timeout)
{
    int locked = mutex_.acquire();
    assert(locked == 0);
    (void)locked;
    if (head_ == nullptr) {
        if (isNoWait(timeout)) {
            mutex_.release();
            return -1;
        }
        Deadline deadline(timeout);
        while (head_ == nullptr) {
            if (!deadline.wait(notEmpty_))
                break;
        }
        if (head_ == nullptr) {
            mutex_.release();
            return -1;
        }
    }
    bool wasFull = fullLocked();
    b = head_;
    head_ = b->next();
    if (head_ == nullptr)
        tail_ = nullptr;
    b->next(nullptr);
    bytes_ -= b->length();
    // All waiting producers may fit now (a block is accepted whenever the queue is below its mark).
    if (wasFull && !fullLocked())
        notFull_.signalAll();
    mutex_.release();
    return 1;
}

int MessageQueue::flush(bool deleteObjects)
{
    mutex_.acquire();
    int released = 0;
    while (head_ != nullptr) {
        MessageBlock* b = head_;
        head_ = b->next();
        b->next(nullptr);
        b->release(deleteObjects);
        ++released;
    }
    tail_ = nullptr;
    bool wasFull = fullLocked();
    bytes_ = 0;
    if (wasFull)
        notFull_.signalAll();
    mutex_.release();
    return released;
}

int MessageQueue::flush()
{
    return flush(deleteObjectsOnFlush_);
}

bool MessageQueue::peek(MessageBlock*& b)
{
    mutex_.acquire();
    b = head_;
    mutex_.release();
    return b != nullptr;
}

bool MessageQueue::is_full()
{
    mutex_.acquire();
    bool full = fullLocked();
    mutex_.release();
    return full;
}

bool MessageQueue::is_empty()
{
    mutex_.acquire();
    bool empty = head_ == nullptr;
    mutex_.release();
    return empty;
}

void MessageQueue::max_length(unsigned long n)
{
    mutex_.acquire();
    bool wasFull = fullLocked();
    highWaterMark_ = n;
    if (wasFull && !fullLocked())
        notFull_.signalAll();
    mutex_.release();
}
