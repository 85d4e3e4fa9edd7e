/*
 * Exercises waking a reactor from other threads: notify() can be called on one thread, and
 * onEvent() then runs on the thread that runs the reactor. A notification waits as a loopback
 * datagram at the AsyncManager's own address, so nothing arrives until the test runs the loop. The
 * tests therefore notify first, join the sending thread, run the loop, and only then read what the
 * Recorder collected. The rest pins how handler ids are handed out and reused, which datagrams are
 * dropped, and what a handler does without a reactor.
 */
#include "util/AsyncHandler.h"
#include "util/AsyncManager.h"
#include "util/Reactor.h"
#include "util/ReactorImplementation.h"

#include "net/LoopbackPeer.h"
#include "support/ReactorLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

// The vectors have no lock. That holds because the test thread itself runs the reactor, so onEvent
// and the assertions share one thread.
class Recorder : public AsyncHandler {
public:
    explicit Recorder(Reactor* r) : AsyncHandler(r) {}
    int onEvent(unsigned int event) override
    {
        events.push_back(event);
        threads.push_back(std::this_thread::get_id());
        return 0;
    }
    std::vector<unsigned int> events;
    std::vector<std::thread::id> threads;
};

AsyncManager* managerOf(Reactor& r)
{
    return r.implementation()->asyncManager();
}

TEST(AsyncHandlerTest, ANotificationFromAnotherThreadRunsOnTheReactorThread)
{
    Reactor reactor;
    // Must come before the Recorder, since making the first handler is what opens the manager's
    // socket.
    EXPECT_EQ(reactor.implementation()->registrar()->getMax(), -1) << "no socket before the first handler";
    Recorder handler(&reactor);
    EXPECT_EQ(handler.id(), 1u);
    EXPECT_EQ(managerOf(reactor)->ownAddress().get_host_addr(), "127.0.0.1");
    EXPECT_NE(managerOf(reactor)->ownAddress().hport(), 0);

    std::atomic<bool> sent{false};
    std::thread other([&] { sent = handler.notify(7); });
    // Joining before the loop runs means notify() has returned and `sent` is final, while the
    // event still waits to be dispatched.
    other.join();
    EXPECT_TRUE(sent);
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return !handler.events.empty(); }));
    // The extra 50 ms give a second, unwanted delivery time to show up in the comparison below.
    testsupport::runFor(reactor, 0.05);
    EXPECT_EQ(handler.events, std::vector<unsigned int>{7});
    EXPECT_EQ(handler.threads[0], std::this_thread::get_id());
}

TEST(AsyncHandlerTest, ManyNotificationsArriveOneEventEachInOrder)
{
    Reactor reactor;
    Recorder handler(&reactor);
    std::thread other([&] {
        for (unsigned int e = 1; e <= 50; ++e)
            handler.notify(e);
    });
    // All 50 events are queued before the first is dispatched, so the test would notice if waiting
    // events were merged.
    other.join();
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return handler.events.size() == 50; }));
    for (unsigned int e = 1; e <= 50; ++e)
        EXPECT_EQ(handler.events[e - 1], e);
}

// An application thread wakes the engine while the engine thread makes handlers of its own (a
// stop while the engine starts): the table may be reallocated under the notifier, which must not
// look at it.
TEST(AsyncHandlerTest, ANotifierDoesNotReadTheTableTheReactorThreadGrows)
{
    Reactor reactor;
    Recorder woken(&reactor);
    constexpr unsigned int wakeUps = 100;
    std::thread other([&] {
        for (unsigned int e = 1; e <= wakeUps; ++e)
            woken.notify(e);
    });
    // Together with `woken` this makes 301 handlers, enough to force the table to grow several
    // times while the other thread is notifying.
    std::vector<std::unique_ptr<Recorder>> made;
    for (int i = 0; i < 300; ++i)
        made.push_back(std::make_unique<Recorder>(&reactor));
    other.join();
    EXPECT_GE(managerOf(reactor)->capacity(), 300u);
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return woken.events.size() == wakeUps; }));
}

TEST(AsyncHandlerTest, IdsAreReusedAndTheTableDoubles)
{
    Reactor reactor;
    std::vector<std::unique_ptr<Recorder>> handlers;
    for (int i = 0; i < 11; ++i)
        handlers.push_back(std::make_unique<Recorder>(&reactor));
    for (unsigned int i = 0; i < 11; ++i)
        EXPECT_EQ(handlers[i]->id(), i + 1);
    EXPECT_EQ(managerOf(reactor)->capacity(), 20u);
    // This handler has id 10 and is notified after the growth, so its entry must have survived the
    // move to the larger table.
    handlers[9]->notify(99);
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return !handlers[9]->events.empty(); }));
    EXPECT_EQ(handlers[9]->events[0], 99u);

    handlers.resize(3); // ids 1, 2, 3 left
    EXPECT_EQ(managerOf(reactor)->highestId(), 3u);
    // Leaves a hole at id 2 while id 3 is still in use; the newcomer must fill the hole and not
    // take id 4.
    handlers[1].reset();
    auto newcomer = std::make_unique<Recorder>(&reactor);
    EXPECT_EQ(newcomer->id(), 2u);
    handlers[2].reset();
    // Once id 3 is gone the highest id falls to the newcomer's 2, and then to 1.
    EXPECT_EQ(managerOf(reactor)->highestId(), 2u);
    newcomer.reset();
    EXPECT_EQ(managerOf(reactor)->highestId(), 1u);
}

TEST(AsyncHandlerTest, SpoofedAndMalformedDatagramsAreDropped)
{
    Reactor reactor;
    Recorder handler(&reactor);
    AsyncManager* manager = managerOf(reactor);
    looptest::RawUdp stranger;
    auto datagram = [&](std::uint32_t cookie, std::uint32_t id, std::uint32_t event, size_t length) {
        // Four words are 16 bytes, so the 13-byte datagram below still reads inside the array; a
        // well-formed message is the first 12.
        std::uint32_t words[4] = {cookie, id, event, 0};
        return std::string(reinterpret_cast<const char*>(words), length);
    };
    // The right cookie, id and event, but not from the manager's own address.
    stranger.sendTo(manager->ownAddress(), datagram(manager->cookie(), handler.id(), 5, 12));
    stranger.sendTo(manager->ownAddress(), datagram(manager->cookie(), handler.id(), 5, 11));
    stranger.sendTo(manager->ownAddress(), datagram(manager->cookie(), handler.id(), 5, 13));
    stranger.sendTo(manager->ownAddress(), datagram(manager->cookie() + 1, handler.id(), 5, 12));
    stranger.sendTo(manager->ownAddress(), "");
    // There is no condition to wait for when nothing should happen, hence a fixed time.
    testsupport::runFor(reactor, 0.1);
    EXPECT_TRUE(handler.events.empty());

    // Nobody else may bind the wake-up port to take the datagrams or to send from it.
    int thief = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(thief, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // On Linux two UDP sockets share a port through SO_REUSEADDR only if both set it, so the
    // thief's option alone must not be enough.
    EXPECT_NE(bind(thief, manager->ownAddress().saddr(), InetAddr::s_addr_size()), 0);
    close(thief);

    handler.notify(6);
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return !handler.events.empty(); }));
    // Exactly one event: none of the earlier datagrams with event 5 was merely delayed.
    EXPECT_EQ(handler.events, std::vector<unsigned int>{6});
}

TEST(AsyncHandlerTest, AHandlerThatOutlivesItsReactorIsLetGo)
{
    auto reactor = std::make_unique<Reactor>();
    Recorder survivor(reactor.get());
    reactor.reset();
    // Destroying the reactor cleared the handler's manager pointer, so the survivor does not reach
    // into freed memory here or in its own destructor.
    EXPECT_EQ(survivor.manager(), nullptr);
    EXPECT_FALSE(survivor.notify(1));
}

TEST(AsyncHandlerTest, AHandlerWithoutAReactorCannotNotify)
{
    // The test rests on this: with no reactor in the process, a null argument leaves the handler
    // nothing to attach to.
    ASSERT_EQ(Reactor::instance(), nullptr);
    Recorder orphan(nullptr);
    EXPECT_EQ(orphan.manager(), nullptr);
    EXPECT_FALSE(orphan.notify(1));
}

} // namespace
