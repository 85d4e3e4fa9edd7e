#pragma once

#include <atomic>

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
    // Copies length bytes into the room of the newest block, a data block still queued: 0 when
    // done, -1 when the queue is full, 1 when the newest block is missing, is not data or lacks
    // the room (the caller then queues a block of its own). For a queue whose data blocks are
    // all the caller's, so that one block carries many small records.
    int append(const char* data, unsigned long length);
    // 1 with b set to the block taken, -1 when none was taken.
    int dequeue(MessageBlock*& b, const TimeValue* timeout);
    // Takes every queued block at once: 1 with chain set to the oldest (the rest linked through
    // next()), -1 when there was none. It first waits, up to the time-out, until wakeBytes are
    // queued or a block other than data is (0: any block), then takes what there is; smaller
    // insertions do not wake it, so that a busy producer pays no wake-up per block. One consumer
    // at a time waits here.
    int dequeueAll(MessageBlock*& chain, const TimeValue* timeout, unsigned long wakeBytes);

    // An emptied data block kept by recycle, or null.
    MessageBlock* takeSpare();
    // Keeps an emptied data block for takeSpare, up to a few, and releases the others: a
    // producer that fills blocks of one size then reuses memory its consumer has finished with
    // instead of allocating (and faulting in) fresh memory for each.
    void recycle(MessageBlock* b);

    int flush(bool deleteObjects);
    int flush();
    // The head without removing it.
    bool peek(MessageBlock*& b);

    // Without the lock, so that a producer can refuse a line before building it.
    bool is_full() const;
    bool is_empty();
    void max_length(unsigned long n);

private:
    void wakeConsumer();
    bool enoughForAll() const;

    MessageBlock* head_ = nullptr;
    MessageBlock* tail_ = nullptr;
    Mutex mutex_;
    Condition notFull_;
    Condition notEmpty_;
    // Written under the mutex; read without it by is_full.
    std::atomic<unsigned long> highWaterMark_;
    std::atomic<unsigned long> bytes_{0};
    bool deleteObjectsOnFlush_;
    int othersQueued_ = 0;  // blocks other than data
    int waitingForOne_ = 0; // consumers in dequeue
    bool waitingForAll_ = false;
    unsigned long wakeBytes_ = 0;
    MessageBlock* spares_ = nullptr;
    int spareCount_ = 0;
};
