/*
 * Exercises message blocks alone and then the queue that carries them between threads. Blocks are
 * built on the heap, handed over by enqueue, and come back through dequeue or dequeueAll, after
 * which the test releases them; a refused block stays with the caller. The queue weighs blocks by
 * their length against a high water mark, which decides when producers wait. Timeouts follow one
 * convention throughout: a null pointer waits without limit, zero only polls, and other values
 * bound the wait.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "thread/TimeValue.h"
#include "util/MessageBlock.h"
#include "util/MessageQueue.h"

#include "support/Elapsed.h"

namespace {

using testsupport::Clock;
using testsupport::msSince;

// Advances the write pointer without storing anything, so the block counts as full for the queue's
// byte accounting while its content stays meaningless.
MessageBlock* dataBlock(unsigned long bytes)
{
    MessageBlock* b = new MessageBlock(bytes, MessageBlock::MB_DATA);
    b->wr_ptr(static_cast<int>(bytes));
    return b;
}

const TimeValue kHundredMs(0, 100000);

// Waits up to two seconds for the thread to sleep in the kernel (blocked on a lock or a
// condition); a thread that never blocks is reported, not waited for forever.
bool blockedSoon(pid_t thread)
{
    const std::string statPath = "/proc/self/task/" + std::to_string(thread) + "/stat";
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < deadline) {
        // The file is opened anew on each round because the kernel produces its text when it is
        // read; an old stream would keep showing the earlier state.
        std::ifstream stat(statPath);
        std::string line;
        std::getline(stat, line);
        // The state follows the command name, which is in parentheses.
        const size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(MessageBlockTest, CopyNeverMovesTheWritePosition)
{
    MessageBlock* b = new MessageBlock(4, MessageBlock::MB_DATA);
    // Only 4 of the 10 bytes fit, and the second call returns 4 again because copying leaves the
    // write position, and so the room, as it was.
    EXPECT_EQ(b->copy("abcdefghij", 10), 4);
    EXPECT_EQ(b->copy("abcdefghij", 10), 4);
    EXPECT_EQ(b->copy("abc", 0), -1);
    EXPECT_EQ(std::memcmp(b->rd_ptr(), "abcd", 4), 0);
    EXPECT_EQ(b->length(), 0u);
    EXPECT_EQ(b->copy("xy"), 4); // the room, not the string length
    // The block still held "abcd", so the two zero bytes prove that the string form clears the
    // rest of the room instead of leaving "cd" behind.
    EXPECT_EQ(std::memcmp(b->rd_ptr(), "xy\0\0", 4), 0);
    b->wr_ptr(4);
    EXPECT_EQ(b->length(), 4u);
    // With the write position at the end there is no room left: the sized form reports -1, the
    // string form 0.
    EXPECT_EQ(b->copy("z", 1), -1);
    EXPECT_EQ(b->copy("z"), 0);
    b->release(false);
}

TEST(MessageBlockTest, NonDataBlocksCountFourBytes)
{
    MessageBlock* event = new MessageBlock(MessageBlock::MB_EVENT);
    event->subevent(2);
    EXPECT_EQ(event->subevent(), 2u);
    EXPECT_EQ(event->length(), 4u);
    // The requested 100 bytes do not count, since a block that is not data weighs a fixed four
    // bytes in the queue.
    MessageBlock* stop = new MessageBlock(100, MessageBlock::MB_STOP);
    EXPECT_EQ(stop->length(), 4u);
    event->release(false);
    stop->release(false);
}

TEST(MessageQueueTest, HighWaterMarkAdmitsOneBlockPastTheMark)
{
    MessageQueue q(100, false);
    // Admission looks at what is already queued, not at the sum: 0 and then 60 are below 100, so
    // both blocks enter and the total reaches 120.
    EXPECT_EQ(q.enqueue(dataBlock(60), &TimeValue::zero), 0);
    EXPECT_FALSE(q.is_full());
    EXPECT_EQ(q.enqueue(dataBlock(60), &TimeValue::zero), 0); // 120 bytes queued
    EXPECT_TRUE(q.is_full());
    // A failed enqueue does not take ownership, which is why the same block can be offered twice
    // and must be released here.
    MessageBlock* refused = dataBlock(1);
    EXPECT_EQ(q.enqueue(refused, &TimeValue::zero), -1);
    auto start = Clock::now();
    EXPECT_EQ(q.enqueue(refused, &kHundredMs), -1);
    EXPECT_GE(msSince(start), 99);
    refused->release(false);
    EXPECT_EQ(q.flush(), 2);

    // A mark of 0 switches the limit off; 100 blocks of 1000 bytes still do not make the queue
    // full.
    MessageQueue unbounded(0, false);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(unbounded.enqueue(dataBlock(1000), &TimeValue::zero), 0);
    EXPECT_FALSE(unbounded.is_full());
}

TEST(MessageQueueTest, FullQueueBlocksAProducerUntilAConsumerMakesRoom)
{
    MessageQueue q(100, false);
    // Exactly 100 bytes already reaches the mark, so the next producer has to wait.
    ASSERT_EQ(q.enqueue(dataBlock(100), nullptr), 0);
    std::atomic<bool> accepted{false};
    std::atomic<pid_t> producerId{0};
    std::thread producer([&] {
        // The kernel's thread id is needed for the /proc lookup, and only the thread itself can
        // obtain it with gettid. Zero is no valid id, so it serves as "not started yet" for the
        // loop below.
        producerId = gettid();
        EXPECT_EQ(q.enqueue(dataBlock(10), nullptr), 0);
        accepted = true;
    });
    while (producerId == 0)
        std::this_thread::yield();
    // Must come before the check of the flag: without proof that the producer sleeps, a false flag
    // could just mean it had not reached enqueue yet.
    EXPECT_TRUE(blockedSoon(producerId));
    EXPECT_FALSE(accepted.load());
    MessageBlock* b = nullptr;
    ASSERT_EQ(q.dequeue(b, nullptr), 1);
    b->release(false);
    producer.join();
    EXPECT_TRUE(accepted.load());
}

TEST(MessageQueueTest, DequeueTimeouts)
{
    MessageQueue q(0, false);
    MessageBlock* b = nullptr;

    auto start = Clock::now();
    EXPECT_EQ(q.dequeue(b, &TimeValue::zero), -1);
    EXPECT_LT(msSince(start), 50);

    start = Clock::now();
    EXPECT_EQ(q.dequeue(b, &kHundredMs), -1);
    EXPECT_GE(msSince(start), 99);

    // The delay makes it likely that the consumer is already waiting when the stop block arrives,
    // so the unlimited wait is really ended by an insertion.
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        q.enqueue(new MessageBlock(MessageBlock::MB_STOP), nullptr);
    });
    EXPECT_EQ(q.dequeue(b, nullptr), 1);
    producer.join();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->msg_type(), MessageBlock::MB_STOP);
    // A block taken singly must not keep a link into the queue.
    EXPECT_EQ(b->next(), nullptr);
    b->release(false);
}

// One block carries many records: append fills the newest data block while it is queued and
// has room, never an event block, never past the mark; dequeueAll then takes everything.
TEST(MessageQueueTest, AppendFillsTheNewestDataBlockAndDequeueAllTakesEverything)
{
    MessageQueue q(100, false);
    // The answers of append are 0 for stored, 1 for "no suitable block, enqueue a new one" and -1
    // for a full queue.
    EXPECT_EQ(q.append("abc", 4), 1); // nothing queued yet
    MessageBlock* data = new MessageBlock(10, MessageBlock::MB_DATA);
    ASSERT_EQ(q.enqueue(data, &TimeValue::zero), 0);
    // The sizes include the terminating zero: 4 bytes, then 5, make 9 of 10, so the 2 bytes of "h"
    // no longer fit.
    EXPECT_EQ(q.append("abc", 4), 0);
    EXPECT_EQ(q.append("defg", 5), 0);
    EXPECT_EQ(q.append("h", 2), 1); // 9 of 10 bytes used
    ASSERT_EQ(q.enqueue(new MessageBlock(MessageBlock::MB_EVENT), &TimeValue::zero), 0);
    // The data block is still queued but no longer the newest; filling it now would put the record
    // ahead of the event.
    EXPECT_EQ(q.append("h", 2), 1);
    ASSERT_EQ(q.enqueue(dataBlock(90), &TimeValue::zero), 0);
    EXPECT_TRUE(q.is_full()); // 9 + 4 + 90 bytes
    EXPECT_EQ(q.append("h", 2), -1);

    MessageBlock* chain = nullptr;
    ASSERT_EQ(q.dequeueAll(chain, &TimeValue::zero, 0), 1);
    EXPECT_TRUE(q.is_empty());
    EXPECT_FALSE(q.is_full());
    ASSERT_EQ(chain, data);
    // The explicit length of 9 keeps the embedded zeros, which would otherwise cut the expected
    // string after "abc".
    EXPECT_EQ(std::string(data->rd_ptr(), data->length()), std::string("abc\0defg\0", 9));
    std::vector<MessageBlock::MessageType> types;
    while (chain != nullptr) {
        MessageBlock* b = chain;
        // The successor is fetched before the block is unlinked and released, because the link
        // lives inside the block.
        chain = b->next();
        b->next(nullptr);
        types.push_back(b->msg_type());
        b->release(false);
    }
    EXPECT_EQ(types, (std::vector<MessageBlock::MessageType>{MessageBlock::MB_DATA, MessageBlock::MB_EVENT,
                                                             MessageBlock::MB_DATA}));
    EXPECT_EQ(q.dequeueAll(chain, &TimeValue::zero, 0), -1);
}

TEST(MessageQueueTest, RecycledBlocksComeBackEmpty)
{
    MessageQueue q(0, false);
    EXPECT_EQ(q.takeSpare(), nullptr);
    MessageBlock* b = dataBlock(16);
    // Recycling hands the block to the queue as a spare, not as a message. It went in with 16
    // bytes marked as written and must come out with length 0 and all 16 free.
    q.recycle(b);
    MessageBlock* spare = q.takeSpare();
    ASSERT_EQ(spare, b);
    EXPECT_EQ(spare->length(), 0u);
    EXPECT_EQ(spare->space(), 16u);
    EXPECT_EQ(q.takeSpare(), nullptr);
    q.recycle(spare); // the queue releases what it still keeps
}

// A consumer waiting for all sleeps through small insertions and wakes once enough bytes or a
// block of another kind arrive; when the time runs out it takes what there is.
TEST(MessageQueueTest, DequeueAllWakesForEnoughBytesOrAnEvent)
{
    // Each case queues 10 bytes first and then a second block, against a threshold of 30. Data of
    // 10 gives 20 and keeps the consumer asleep, data of 20 gives exactly 30 and wakes it. An
    // event or stop block would only bring the sum to 14, so there the wake-up comes from its
    // kind, not from its weight.
    struct Case {
        const char* name;
        MessageBlock::MessageType second; // queued 100 ms after a 10-byte data block
        unsigned long secondBytes;
        bool wakesEarly;
    };
    const Case cases[] = {
        {"too few bytes", MessageBlock::MB_DATA, 10, false},
        {"enough bytes", MessageBlock::MB_DATA, 20, true},
        {"event", MessageBlock::MB_EVENT, 0, true},
        {"stop", MessageBlock::MB_STOP, 0, true},
    };
    const TimeValue patience(1, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageQueue q(0, false);
        std::thread producer([&q, &c] {
            q.enqueue(dataBlock(10), nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            q.enqueue(c.second == MessageBlock::MB_DATA ? dataBlock(c.secondBytes) : new MessageBlock(c.second),
                      nullptr);
        });
        auto start = Clock::now();
        MessageBlock* chain = nullptr;
        ASSERT_EQ(q.dequeueAll(chain, &patience, 30), 1);
        long waited = msSince(start);
        // The producer has to finish before the queue goes out of scope at the end of this round.
        producer.join();
        ASSERT_NE(chain->next(), nullptr);
        EXPECT_EQ(chain->next()->msg_type(), c.second);
        EXPECT_EQ(chain->next()->next(), nullptr);
        chain->next()->release(false);
        chain->next(nullptr);
        chain->release(false);
        // An early wake-up is due after about 100 ms and the timeout after 1000 ms, so the bounds
        // tell the two apart even on a slow machine.
        if (c.wakesEarly) {
            EXPECT_LT(waited, 900);
        } else {
            EXPECT_GE(waited, 999);
        }
    }
}

// Counts destructions in an integer owned by the test, which must outlive the objects since only a
// reference is kept.
struct Tracked : MessageObject {
    explicit Tracked(int& deleted) : deleted_(deleted) {}
    ~Tracked() override { deleted_++; }
    int& deleted_;
};

TEST(MessageQueueTest, FlushReleasesBlocksAndOptionallyTheirObjects)
{
    int deleted = 0;
    MessageQueue q(0, true);
    EXPECT_EQ(q.flush(true), 0);
    for (int i = 0; i < 3; ++i) {
        MessageBlock* b = new MessageBlock(MessageBlock::MB_OBJECT);
        b->object(new Tracked(deleted));
        q.enqueue(b, nullptr);
    }
    EXPECT_EQ(q.flush(true), 3);
    EXPECT_EQ(deleted, 3);
    EXPECT_TRUE(q.is_empty());

    {
        // No flush is called here; leaving the scope alone has to raise the count from 3 to 4.
        MessageQueue owning(0, true); // its destructor flushes with its own flag
        MessageBlock* b = new MessageBlock(MessageBlock::MB_OBJECT);
        b->object(new Tracked(deleted));
        owning.enqueue(b, nullptr);
    }
    EXPECT_EQ(deleted, 4);
}

// Many producers against a small mark and one consumer: nothing lost, nothing duplicated,
// order kept per producer, and nobody left asleep beside a waiting block.
TEST(MessageQueueTest, ManyProducersOneConsumerUnderASmallMark)
{
    constexpr int kProducers = 6;
    constexpr unsigned int kPerProducer = 3000;
    // Event blocks weigh 4 bytes, so 16 of them reach the mark and the six producers are held back
    // again and again.
    MessageQueue q(64, false);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&q, p] {
            for (unsigned int i = 0; i < kPerProducer; ++i) {
                MessageBlock* b = new MessageBlock(MessageBlock::MB_EVENT);
                // Packs producer and sequence number into one value: producer 2 with i = 5 sends
                // 6005, and the consumer gets back 6005 / 3000 = 2 and 6005 % 3000 = 5.
                b->subevent(static_cast<unsigned int>(p) * kPerProducer + i);
                ASSERT_EQ(q.enqueue(b, nullptr), 0);
            }
        });
    }
    std::vector<unsigned int> next(kProducers, 0);
    int received = 0;
    bool inOrder = true;
    // Bounds each wait so that a lost wake-up shows as a failed assertion instead of a hanging
    // test.
    TimeValue patience(10, 0);
    while (received < kProducers * static_cast<int>(kPerProducer)) {
        MessageBlock* b = nullptr;
        ASSERT_EQ(q.dequeue(b, &patience), 1) << "stalled after " << received;
        unsigned int value = b->subevent();
        unsigned int producer = value / kPerProducer;
        // Requiring the exact next number for each producer catches gaps, repeats and swaps alike;
        // once false, the flag stays false.
        inOrder = inOrder && value % kPerProducer == next[producer];
        next[producer]++;
        b->release(false);
        received++;
    }
    for (std::thread& t : producers)
        t.join();
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(q.is_empty());
}

} // namespace
