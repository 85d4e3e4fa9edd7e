// The reactor-side idioms every protocol object uses: work deferred to the next pass, release
// deferred past the dispatch walk or the object's own work, and state changes through one table.

#include "util/DeferredRelease.h"
#include "util/NextPass.h"
#include "util/StateMachine.h"

#include "net/LoopbackPeer.h"
#include "net/QOXDescriptorHandler.h"
#include "net/QOXSocket.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using testsupport::runFor;
using testsupport::runUntil;

TEST(NextPassTest, RunsOnceFromALaterPassAndNeverAfterCancelOrDestruction)
{
    Reactor reactor;
    int runs = 0;
    NextPass work(&reactor, [&runs] { ++runs; });
    work.schedule();
    work.schedule(); // still pending: not twice
    EXPECT_EQ(runs, 0) << "scheduling must not run the work inside the caller";
    EXPECT_TRUE(work.pending());
    ASSERT_TRUE(runUntil(reactor, [&runs] { return runs > 0; }));
    // Keeps the loop going after the first run, so that work left scheduled by the double call
    // would be counted.
    runFor(reactor, 0.05);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(work.pending());

    work.schedule();
    work.cancel();
    {
        // Destroyed while pending. A run after that would add 100, which cannot be mistaken for a
        // run of the cancelled work.
        NextPass gone(&reactor, [&runs] { runs += 100; });
        gone.schedule();
    }
    runFor(reactor, 0.05);
    EXPECT_EQ(runs, 1);
}

TEST(NextPassTest, WorkMayDestroyItsOwner)
{
    Reactor reactor;
    // The work deletes the object that holds the NextPass, so NextPass must not touch its own
    // members once the function has returned. The flag is a reference to the test's variable
    // because the owner is gone when it is read.
    struct Owner {
        explicit Owner(Reactor* r, bool& gone) : gone(gone), work(r, [this] { delete this; }) {}
        ~Owner() { gone = true; }
        bool& gone;
        NextPass work;
    };
    bool gone = false;
    (new Owner(&reactor, gone))->work.schedule();
    EXPECT_TRUE(runUntil(reactor, [&gone] { return gone; }));
}

// A UDP socket on the reactor that frees itself through a DeferredRelease and records when.
class Releasable : public QOXDescriptorHandler {
public:
    Releasable(Reactor* reactor, std::vector<Releasable*>& freed)
        : QOXDescriptorHandler(reactor),
          socket_(QOXSocket::UDP, this),
          freed_(freed),
          release_([this] { delete this; }, &socket_)
    {
        socket_.bind(looptest::loopback());
        // Reads back the address the socket really got, so that tests can send to it.
        socket_.get_local_addr(address_);
        socket_.registerReadKey();
    }
    // The pointer is recorded for comparison only; the object behind it is about to end.
    ~Releasable() override { freed_.push_back(this); }

    // Drops interest and lets go, as a connection's destroy does.
    void destroy()
    {
        socket_.unregisterAll();
        release_.release();
    }

    // Empties the socket first and then calls onInput, which may call destroy(). Were the object
    // freed inside that call, the function being run, a member, would be destroyed under itself.
    int handle_input(QOXDescriptor*) override
    {
        char buffer[64];
        while (socket_.recv(buffer, sizeof(buffer)) > 0)
            ++inputs;
        if (onInput)
            onInput();
        return 0;
    }
    int handle_close(QOXDescriptor*, unsigned int) override { return 0; }
    int handle_error(QOXDescriptor*, unsigned int) override { return 0; }

    const InetAddr& address() const { return address_; }
    DeferredRelease& release() { return release_; }

    std::function<void()> onInput;
    int inputs = 0;

private:
    // Declared before release_, which is given its address; members are destroyed in reverse
    // order, so the socket outlives the release.
    QOXSocket socket_;
    InetAddr address_;
    std::vector<Releasable*>& freed_;
    DeferredRelease release_;
};

TEST(DeferredReleaseTest, OutsideADispatchPassTheOwnerIsFreedAtOnce)
{
    Reactor reactor;
    std::vector<Releasable*> freed;
    Releasable* r = new Releasable(&reactor, freed);
    // No dispatch pass and no Hold is active, so r is already freed when this returns and may only
    // be compared from here on.
    r->destroy();
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0], r);
}

TEST(DeferredReleaseTest, AReleaseDuringTheWalkWaitsUntilThePassEnds)
{
    Reactor reactor;
    std::vector<Releasable*> freed;
    Releasable* first = new Releasable(&reactor, freed);
    Releasable* second = new Releasable(&reactor, freed);
    // Both are ready in the same pass; the first lets go of both, itself included, mid-walk.
    bool freedDuringWalk = true;
    first->onInput = [&] {
        second->destroy();
        first->destroy();
        freedDuringWalk = !freed.empty();
    };
    looptest::RawUdp peer;
    // Both datagrams are sent before the loop starts, which makes both sockets ready together. The
    // order of dispatch does not matter: the second object has no onInput and merely reads.
    ASSERT_TRUE(peer.sendTo(second->address(), "x"));
    ASSERT_TRUE(peer.sendTo(first->address(), "x"));
    ASSERT_TRUE(runUntil(reactor, [&] { return freed.size() == 2; }));
    EXPECT_FALSE(freedDuringWalk) << "freed while the reactor still walked the list";
}

TEST(DeferredReleaseTest, AReleaseInsideTheOwnersOwnWorkWaitsForTheOutermostHold)
{
    Reactor reactor;
    std::vector<Releasable*> freed;
    Releasable* r = new Releasable(&reactor, freed);
    {
        // Each Hold puts off the release. destroy() under two of them only records the request,
        // the end of the inner one frees nothing, and the end of the outer one frees the object.
        DeferredRelease::Hold outer(r->release());
        {
            DeferredRelease::Hold inner(r->release());
            r->destroy();
            EXPECT_TRUE(r->release().requested());
        }
        EXPECT_TRUE(freed.empty()) << "freed while its own work was still on the stack";
    }
    EXPECT_EQ(freed.size(), 1u);
}

enum class Door { OPEN, CLOSED, LOCKED };

// Indexes the names by enum value, so the list must keep the order of Door.
const char* doorName(Door d)
{
    static const char* const names[] = {"OPEN", "CLOSED", "LOCKED"};
    return names[static_cast<int>(d)];
}

const char* const CLASSNAME = "Door";

// Every permitted move is one directed pair: OPEN to LOCKED is missing, and LOCKED has no way out.
// The id is passed by pointer, so the tests keep the string alive next to the machine.
StateMachine<Door> makeDoor(const std::string* id)
{
    return StateMachine<Door>(Door::OPEN, doorName,
                              {{Door::OPEN, Door::CLOSED}, {Door::CLOSED, Door::OPEN}, {Door::CLOSED, Door::LOCKED}},
                              TGroup::UTIL, CLASSNAME, id);
}

TEST(StateMachineTest, AllowedMovesAreTakenAndWrittenAsOldToNew)
{
    // Moves are traced at debug level, so the capture must be set that low to see them.
    testsupport::TraceCapture capture("UTIL", "DEBUG");
    std::string id = "door-1";
    StateMachine<Door> door = makeDoor(&id);
    EXPECT_TRUE(door.moveTo(Door::CLOSED));
    EXPECT_TRUE(door.moveTo(Door::LOCKED));
    EXPECT_TRUE(door.moveTo(Door::LOCKED)); // staying is no move and writes nothing
    EXPECT_TRUE(door.is(Door::LOCKED));
    const std::vector<std::string> expected = {"door-1: OPEN -> CLOSED", "door-1: CLOSED -> LOCKED"};
    EXPECT_EQ(capture.lines(), expected);
}

TEST(StateMachineTest, AMoveTheTableDoesNotAllowIsAProgrammingError)
{
    std::string id = "door-2";
    StateMachine<Door> door = makeDoor(&id);
    EXPECT_FALSE(door.allows(Door::LOCKED));
    // A debug build stops at once; a release build refuses the move and goes on in the old state.
    EXPECT_DEBUG_DEATH(EXPECT_FALSE(door.moveTo(Door::LOCKED)), "allowed state change");
    // Holds in both builds. With assertions the move dies in a child process and this object is
    // untouched; without them the move runs here and is refused.
    EXPECT_TRUE(door.is(Door::OPEN));
}

} // namespace
