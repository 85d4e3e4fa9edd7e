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

} // namespace
