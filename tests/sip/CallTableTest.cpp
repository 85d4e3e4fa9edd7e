// The call table and the terminator that deletes an ended call one reactor pass later.

#include "sip/call/CallTable.h"
#include "sip/CallHarness.h"
#include "sip/call/CallTerminator.h"
#include "support/ReactorLoop.h"

#include <gtest/gtest.h>

using calltest::CallHarness;
using calltest::RecordingState;

namespace {

// A call that tells when it is deleted.
class WatchedCall : public Call {
public:
    WatchedCall(const std::string& callId, CallHarness& h, std::vector<std::string>& deleted)
        : Call(callId, h.registration, h.proxy.get(), &h.environment),
          deleted(deleted)
    {
    }
    // The id is still readable here because the Call base is destroyed only after this body has
    // run. Each deletion adds one entry, so a test can check how often a call was deleted as well
    // as when.
    ~WatchedCall() override { deleted.push_back(getCallId()); }

private:
    // Refers to the test's own vector, which must outlive the call because the destructor writes
    // to it.
    std::vector<std::string>& deleted;
};

TEST(CallTable, PutGetRemoveAndText)
{
    CallHarness h;
    std::vector<std::string> deleted;
    CallTable table;
    EXPECT_EQ(table.toString(), "CallTable: <empty>");
    EXPECT_TRUE(table.isEmpty());
    EXPECT_EQ(table.get("nope"), nullptr);
    EXPECT_EQ(table.remove("nope"), nullptr);

    auto* first = new WatchedCall("c1", h, deleted);
    table.put("c1", first);
    table.put("c1", first); // the same call again changes nothing
    EXPECT_TRUE(deleted.empty());
    auto* second = new WatchedCall("c1", h, deleted);
    // A different call under an id already in use replaces the old one, and put deletes the old
    // one before it returns. Both calls are named c1, so the deleted list cannot tell which one
    // went; the pointer comparison with second below does.
    table.put("c1", second);
    EXPECT_EQ(deleted, std::vector<std::string>{"c1"});
    EXPECT_EQ(table.get("c1"), second);
    EXPECT_TRUE(table.contains("c1"));
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.toString(), "CallTable: c1->Call: c1( Idle) from sip:");
    EXPECT_EQ(table.displayAll(), "\n alice@example.com(local) c1 Direct  Idle");

    // remove hands the call back without deleting it, so the test has to delete it.
    EXPECT_EQ(table.remove("c1"), second);
    EXPECT_TRUE(table.isEmpty());
    delete second;
}

TEST(CallTable, ClearingImmediatelyDeletesEveryCallWithoutEndingIt)
{
    CallHarness h;
    std::vector<std::string> deleted;
    // Declared before the table so that it is destroyed after it, since the calls keep a pointer
    // to this state. All three calls share it, so heard gathers what each of them was told.
    RecordingState state;
    CallTable table;
    for (const char* id : {"c1", "c2", "c3"}) {
        auto* call = new WatchedCall(id, h, deleted);
        call->setState(&state);
        table.put(id, call);
    }
    // With true the calls are gone when clearAllCalls returns, with no reactor pass needed. The
    // result is the number of calls cleared, here 3, and 0 for the empty table below.
    EXPECT_EQ(table.clearAllCalls(CallEndReason::OAM_CLOSED, true), 3);
    EXPECT_EQ(deleted.size(), 3u);
    EXPECT_TRUE(table.isEmpty());
    EXPECT_EQ(state.heard, std::vector<std::string>(3, "forceDown OAM_CLOSED immediate"));
    EXPECT_EQ(table.clearAllCalls(CallEndReason::OAM_CLOSED, true), 0);
}

// A state that ends its call even when told not to: the table must not delete it a second time.
class SelfEndingState : public RecordingState {
public:
    CallState* forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate) override
    {
        // Ends the call while clearAllCalls is still working on it, then lets the base class
        // record the event as usual.
        owner->callEnded(reason);
        return RecordingState::forceDown(owner, reason, immediate);
    }
};

TEST(CallTable, ClearingImmediatelyLeavesACallThatEndedItselfToItsTerminator)
{
    CallHarness h;
    std::vector<std::string> deleted;
    SelfEndingState state;
    // The registration's own table, the same registration the watched calls are built with.
    CallTable& table = h.registration->getCalls();
    auto* call = new WatchedCall("c1", h, deleted);
    call->setState(&state);
    table.put("c1", call);
    // The call counts as cleared although it ended itself. It has left the table but is not yet
    // deleted, even with immediate set.
    EXPECT_EQ(table.clearAllCalls(CallEndReason::OAM_CLOSED, true), 1);
    EXPECT_TRUE(table.isEmpty());
    EXPECT_TRUE(deleted.empty());
    ASSERT_TRUE(testsupport::runUntil(h.engine.reactor, [&] { return !deleted.empty(); }));
    // Exactly one entry: a second deletion by the table would have shown up as another c1.
    EXPECT_EQ(deleted, std::vector<std::string>{"c1"});
}

TEST(CallTable, ClearingEndsActiveCallsAndLeavesIdleOnesOnTheNextPass)
{
    CallHarness h;
    std::vector<std::string> deleted;
    RecordingState active;
    CallTable& table = h.registration->getCalls();
    auto* ending = new WatchedCall("active", h, deleted);
    ending->setState(&active);
    table.put("active", ending);
    table.put("idle", new WatchedCall("idle", h, deleted));

    // The count covers both calls, the active one that was ended and the idle one that stays in
    // the table, so 2 is returned while the size afterwards is 1.
    EXPECT_EQ(table.clearAllCalls(CallEndReason::TUNNEL_DOWN, false), 2);
    EXPECT_EQ(active.heard, std::vector<std::string>{"forceDown TUNNEL_DOWN"});
    EXPECT_EQ(table.size(), 1u);
    EXPECT_TRUE(table.contains("idle"));
    // The ended call is still there when its end returns; it goes on the next pass.
    EXPECT_TRUE(deleted.empty());
    ASSERT_TRUE(testsupport::runUntil(h.engine.reactor, [&] { return !deleted.empty(); }));
    EXPECT_EQ(deleted, std::vector<std::string>{"active"});
    // The table belongs to the harness, which is declared before deleted and so outlives it. The
    // idle call must go now, while its destructor still has a vector to write to.
    delete table.remove("idle");
}

TEST(CallTable, ATerminatorDeletesItsCallOnTheNextPass)
{
    CallHarness h;
    std::vector<std::string> deleted;
    // No table is involved here: the terminator takes over the call and deletes it through the
    // proxy's deferred delete, so the test must not delete it.
    CallTerminator::start(new WatchedCall("c1", h, deleted), h.proxy->getDeferredDelete());
    EXPECT_TRUE(deleted.empty());
    ASSERT_TRUE(testsupport::runUntil(h.engine.reactor, [&] { return !deleted.empty(); }));
}

// An INVITE transaction that has left the request map and tells when it is deleted.
class UnfiledHandler : public calltest::RecordingInviteHandler {
public:
    explicit UnfiledHandler(bool& deleted) : deleted(deleted) {}
    ~UnfiledHandler() override { deleted = true; }
    // Reports success without touching a map, as this handler was never put in one.
    bool removeFromRequestMap() override { return true; }

private:
    bool& deleted;
};

TEST(CallTable, ACallLetsItsInviteTransactionGoOnTheNextPass)
{
    CallHarness h;
    bool deleted = false;
    h.call->setInviteHandler(new UnfiledHandler(deleted));
    h.call->deleteInviteHandler();
    // The call drops its pointer at once, while the handler itself lives on until the reactor
    // runs.
    EXPECT_EQ(h.call->getInviteHandler(), nullptr);
    EXPECT_FALSE(deleted); // the transaction may be the caller of the state that let it go
    ASSERT_TRUE(testsupport::runUntil(h.engine.reactor, [&] { return deleted; }));
}

} // namespace
