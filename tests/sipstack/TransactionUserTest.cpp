#include "SipStackFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using namespace stacktest;
using looptest::RawUdp;

namespace {

class TransactionUserTest : public SipStackFixture {
protected:
    void sendRequest(RawUdp& peer, const std::string& branch)
    {
        ASSERT_TRUE(peer.sendTo(stackAddress(),
                                requestText("OPTIONS", "sip:bob@127.0.0.1",
                                            "SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK-" + branch, "call-" + branch)));
    }
    // Whether the user's queue holds that many messages within the time.
    bool queued(std::size_t count)
    {
        for (int i = 0; i < 150 && user.queueSize() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return user.queueSize() == count;
    }
    // Whether that many notices came within the time: a notice follows its messages onto the queue.
    static bool told(const std::atomic<int>& notices, int count)
    {
        for (int i = 0; i < 150 && notices < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return notices == count;
    }
    void drain()
    {
        while (user.getNext()) {
        }
    }
};

// The engine's thread is woken once per batch: when a message lands on an empty queue, and not
// for the messages that join it before the queue is drained.
TEST_F(TransactionUserTest, IsToldOnceEachTimeItsQueueStopsBeingEmpty)
{
    std::atomic<int> notices{0};
    user.setArrivalNotice([&notices] { ++notices; });
    RawUdp peer;

    for (const char* branch : {"b1", "b2", "b3"}) {
        sendRequest(peer, branch);
    }
    ASSERT_TRUE(queued(3));
    EXPECT_EQ(notices, 1);

    drain();
    sendRequest(peer, "b4");
    ASSERT_TRUE(queued(1));
    EXPECT_EQ(notices, 2);

    drain();
    user.setArrivalNotice({});
    sendRequest(peer, "b5");
    ASSERT_TRUE(queued(1));
    EXPECT_EQ(notices, 2);
}

// What lands while the user drains is the drain's to take: no notice until a getNext answers
// null. A drain left before that, then a notice set anew, starts afresh.
TEST_F(TransactionUserTest, IsNotToldDuringADrainButAfterItAndAfterBeingSetAgain)
{
    std::atomic<int> notices{0};
    user.setArrivalNotice([&notices] { ++notices; });
    RawUdp peer;

    sendRequest(peer, "d1");
    ASSERT_TRUE(queued(1));
    ASSERT_TRUE(told(notices, 1));
    ASSERT_NE(user.getNext(), nullptr);
    sendRequest(peer, "d2");
    ASSERT_TRUE(queued(1));
    EXPECT_EQ(notices, 1);

    drain();
    sendRequest(peer, "d3");
    ASSERT_TRUE(queued(1));
    EXPECT_TRUE(told(notices, 2));

    ASSERT_NE(user.getNext(), nullptr); // the drain is left before its end
    user.setArrivalNotice([&notices] { ++notices; });
    sendRequest(peer, "d4");
    ASSERT_TRUE(queued(1));
    EXPECT_TRUE(told(notices, 3));
    user.setArrivalNotice({});
}

// The engine binds its stack before it sets the notice: what came in between is told of as soon
// as the notice is set, and what follows it waits for the user's drain, not for ever.
TEST_F(TransactionUserTest, IsToldAtOnceOfWhatCameBeforeTheNoticeWasSet)
{
    RawUdp peer;
    sendRequest(peer, "e1");
    ASSERT_TRUE(queued(1));

    std::atomic<int> notices{0};
    user.setArrivalNotice([&notices] { ++notices; });
    EXPECT_EQ(notices, 1);
    sendRequest(peer, "e2");
    ASSERT_TRUE(queued(2));
    EXPECT_EQ(notices, 1);

    drain();
    sendRequest(peer, "e3");
    ASSERT_TRUE(queued(1));
    EXPECT_TRUE(told(notices, 2));
    user.setArrivalNotice({});
}

// A notice the user never acted on (a wake-up lost on its way) is given again with the next
// messages once the renotice time has passed, so the queue is not left waiting for ever.
TEST_F(TransactionUserTest, IsToldAgainWhenANoticeWasNotActedOn)
{
    std::atomic<int> notices{0};
    user.setArrivalNotice([&notices] { ++notices; });
    RawUdp peer;

    sendRequest(peer, "l1");
    ASSERT_TRUE(queued(1));
    ASSERT_TRUE(told(notices, 1));
    std::this_thread::sleep_for(sipstack::TransactionUser::RENOTICE_AFTER + std::chrono::milliseconds(100));
    sendRequest(peer, "l2");
    ASSERT_TRUE(queued(2));
    EXPECT_TRUE(told(notices, 2));
    user.setArrivalNotice({});
}

} // namespace

namespace {

// The stack sheds once 2,000 messages wait for its user, whether queued or on their way.
TEST(TransactionUserBound, HoldsTwoThousandMessagesByDefault)
{
    QueueUser fresh;
    EXPECT_TRUE(fresh.hasRoom(1999));
    EXPECT_FALSE(fresh.hasRoom(2000));
}

} // namespace
