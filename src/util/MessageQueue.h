#pragma once

#include "thread/Condition.h"
#include "thread/Mutex.h"

class MessageBlock;
class TimeValue;

// A thread-safe FIFO of MessageBlocks with an optional byte high-water mark (0 = no limit).
// Time-outs: null waits without limit, a value equal to TimeValue::zero does not wait, any other
// value waits at most that long (whole milliseconds).
class MessageQueue {
public:
    MessageQueue(unsigned long highWaterMark, bool deleteObjectsOnFlush);
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // 0 when b was added, -1 when not (b stays with the caller).
    int enqueue(MessageBlock* b, const TimeValue* timeout);
    // 1 with b set to the block taken, -1 when none was taken.
    int dequeue(MessageBlock*& b, const TimeValue* timeout);

    int flush(bool deleteObjects);
    int flush();
    // The head without removing it.
    bool peek(MessageBlock*& b);

    bool is_full();
    bool is_empty();
    void max_length(unsigned long n);

private:
    bool fullLocked() const { return highWaterMark_ != 0 && bytes_ >= highWaterMark_; }

    MessageBlock* head_ = nullptr;
    MessageBlock* tail_ = nullptr;
    Mutex mutex_;
    Condition notFull_;
    Condition notEmpty_;
    unsigned long highWaterMark_;
    unsigned long bytes_ = 0;
    bool deleteObjectsOnFlush_;
};
