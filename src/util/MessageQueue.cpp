/*
 * Passes linked blocks from producers to consumers under one mutex, with one condition for room
 * and one for arrivals. Insertions link at tail_, add to bytes_ and let wakeConsumer decide whom
 * to signal; removals unlink at head_, subtract the same length and wake producers when the queue
 * drops below its mark. Emptied data blocks can go round again through recycle and takeSpare, on a
 * separate list that bytes_ does not count. A block's length must not change while it is queued,
 * except through append, which adjusts bytes_ in the same locked step.
 */
#include "util/MessageQueue.h"

#include <cassert>
#include <cstring>

#include "thread/TimeValue.h"
#include "thread/TimerUtil.h"
#include "util/MessageBlock.h"

namespace {
// Bounds the idle memory held on the spare list; recycle frees blocks beyond it.
constexpr int kSpareBlocks = 16;

bool isNoWait(const TimeValue* timeout)
{
    return timeout != nullptr && *timeout == TimeValue::zero;
}

// A wait on a condition bounded by an absolute deadline, so that wake-ups that find the queue
// unchanged wait only for the time left.
class Deadline {
public:
    // With a 500 ms time-out, a wake-up after 200 ms that finds nothing leaves 300 ms for the next
    // wait, not a fresh 500.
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
    // Queued blocks go first, by the object policy given at construction. Spares are then taken
    // singly, because takeSpare clears the link that release asserts to be null.
    flush();
    while (MessageBlock* spare = takeSpare())
        spare->release(false);
}

int MessageQueue::enqueue(MessageBlock* b, const TimeValue* timeout)
{
    // The block becomes the tail, so a leftover link would splice foreign blocks into the list.
    assert(b->next() == 0);
    int locked = mutex_.acquire();
    assert(locked == 0);
    (void)locked;
    if (is_full()) {
        if (isNoWait(timeout)) {
            mutex_.release();
            return -1;
        }
        notEmpty_.signalAll(); // let a consumer make room
        Deadline deadline(timeout);
        // Tested again after each wake-up, since another producer may have used the room first.
        while (is_full() && deadline.wait(notFull_)) {
        }
        // The queue state decides, not the wait's result: room that appears just as the time runs
        // out is still used.
        if (is_full()) {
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
    // A plain load and store is enough because writers hold the mutex; the atomic serves is_full,
    // which reads without it. The total may pass the mark: with a mark of 100 and 99 bytes queued,
    // a block of 50 is accepted and makes 149.
    bytes_.store(bytes_.load(std::memory_order_relaxed) + b->length(), std::memory_order_relaxed);
    if (b->msg_type() != MessageBlock::MB_DATA)
        ++othersQueued_;
    wakeConsumer();
    mutex_.release();
    return 0;
}

int MessageQueue::append(const char* data, unsigned long length)
{
    int locked = mutex_.acquire();
    assert(locked == 0);
    (void)locked;
    int result = 1;
    if (is_full()) {
        result = -1;
    } else if (tail_ != nullptr && tail_->msg_type() == MessageBlock::MB_DATA && tail_->space() >= length) {
        std::memcpy(tail_->wr_ptr(), data, length);
        tail_->wr_ptr(static_cast<int>(length));
        // Keeps bytes_ in step with the tail's longer length, which a later dequeue subtracts in
        // full.
        bytes_.store(bytes_.load(std::memory_order_relaxed) + length, std::memory_order_relaxed);
        wakeConsumer();
        result = 0;
    }
    mutex_.release();
    return result;
}

// Under the mutex. Every insertion wakes a consumer waiting for one block: with more than one
// consumer a signal only on the empty to non-empty step could leave one asleep beside a waiting
// block. A consumer waiting for all is woken only once there is enough for it.
void MessageQueue::wakeConsumer()
{
    const bool wakeAll = waitingForAll_ && enoughForAll();
    // Both kinds of consumer sleep on notEmpty_, so one signal could not reach both when both have
    // reason to wake.
    if (waitingForOne_ > 0 && wakeAll) {
        notEmpty_.signalAll();
    } else if (waitingForOne_ > 0 || wakeAll) {
        notEmpty_.signal();
    }
}

bool MessageQueue::enoughForAll() const
{
    // With wakeBytes 4096, 1000 queued data bytes are not enough, but a single event block is. A
    // full queue also counts: with a mark below wakeBytes, producers would otherwise wait for room
    // while the consumer waits for more bytes.
    return head_ != nullptr && (othersQueued_ > 0 || bytes_.load(std::memory_order_relaxed) >= wakeBytes_ || is_full());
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
        ++waitingForOne_;
        while (head_ == nullptr) {
            if (!deadline.wait(notEmpty_))
                break;
        }
        --waitingForOne_;
        if (head_ == nullptr) {
            mutex_.release();
            return -1;
        }
    }
    // Read before bytes_ drops, so that only the step from full to not full wakes producers.
    bool wasFull = is_full();
    b = head_;
    head_ = b->next();
    if (head_ == nullptr)
        tail_ = nullptr;
    // The block leaves unlinked, as release and enqueue both assert.
    b->next(nullptr);
    bytes_.store(bytes_.load(std::memory_order_relaxed) - b->length(), std::memory_order_relaxed);
    if (b->msg_type() != MessageBlock::MB_DATA)
        --othersQueued_;
    // All waiting producers may fit now (a block is accepted whenever the queue is below its mark).
    if (wasFull && !is_full())
        notFull_.signalAll();
    mutex_.release();
    return 1;
}

int MessageQueue::dequeueAll(MessageBlock*& chain, const TimeValue* timeout, unsigned long wakeBytes)
{
    int locked = mutex_.acquire();
    assert(locked == 0);
    (void)locked;
    // Stored under the mutex because producers read it there, through wakeConsumer, to decide
    // whether this consumer should wake.
    wakeBytes_ = wakeBytes;
    if (!isNoWait(timeout)) {
        Deadline deadline(timeout);
        waitingForAll_ = true;
        while (!enoughForAll() && deadline.wait(notEmpty_)) {
        }
        waitingForAll_ = false;
    }
    // A time-out with fewer than wakeBytes queued still takes what is there; only an empty queue
    // fails.
    if (head_ == nullptr) {
        mutex_.release();
        return -1;
    }
    bool wasFull = is_full();
    // The links stay in place, so the caller must read next() and clear it before releasing or
    // recycling a block.
    chain = head_;
    head_ = nullptr;
    tail_ = nullptr;
    bytes_.store(0, std::memory_order_relaxed);
    othersQueued_ = 0;
    // An empty queue is below any non-zero mark, so no second is_full test is needed.
    if (wasFull)
        notFull_.signalAll();
    mutex_.release();
    return 1;
}

MessageBlock* MessageQueue::takeSpare()
{
    mutex_.acquire();
    // Last in, first out: the block recycled most recently is handed out first.
    MessageBlock* b = spares_;
    if (b != nullptr) {
        spares_ = b->next();
        b->next(nullptr);
        --spareCount_;
    }
    mutex_.release();
    return b;
}

void MessageQueue::recycle(MessageBlock* b)
{
    b->reset();
    mutex_.acquire();
    const bool kept = spareCount_ < kSpareBlocks;
    if (kept) {
        b->next(spares_);
        spares_ = b;
        ++spareCount_;
    }
    mutex_.release();
    // Freed after the mutex is released, so other threads do not wait for the deallocation.
    if (!kept)
        b->release(false);
}

int MessageQueue::flush(bool deleteObjects)
{
    mutex_.acquire();
    int released = 0;
    while (head_ != nullptr) {
        MessageBlock* b = head_;
        head_ = b->next();
        b->next(nullptr);
        // Runs with the mutex held, and so does the destructor of a carried object when
        // deleteObjects is set.
        b->release(deleteObjects);
        ++released;
    }
    tail_ = nullptr;
    // Still gives the state before the flush, because is_full looks at bytes_, which is cleared
    // only on the next line.
    bool wasFull = is_full();
    bytes_.store(0, std::memory_order_relaxed);
    othersQueued_ = 0;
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
    // The block stays in the queue, so the pointer holds only until a consumer takes it or a flush
    // frees it.
    b = head_;
    mutex_.release();
    return b != nullptr;
}

bool MessageQueue::is_full() const
{
    // Loaded once, so the zero test and the comparison use the same mark even if max_length
    // changes it meanwhile.
    unsigned long mark = highWaterMark_.load(std::memory_order_relaxed);
    return mark != 0 && bytes_.load(std::memory_order_relaxed) >= mark;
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
    bool wasFull = is_full();
    highWaterMark_.store(n, std::memory_order_relaxed);
    // Raising the mark from 4000 to 8000 with 5000 bytes queued admits waiting producers at once,
    // as does setting it to 0.
    if (wasFull && !is_full())
        notFull_.signalAll();
    mutex_.release();
}
