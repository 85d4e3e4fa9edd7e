// What waits for a later reactor pass or an answer when the proxy stops or goes: the engine may
// stop its reactor right after, so all of it goes at once, and none of it runs afterwards.

#include "sdk/core/CallEndReason.h"
#include "sip/CallHarness.h"
#include "sip/TunneledCallHarness.h"
#include "sip/call/CallTransaction.h"
#include "support/TraceCapture.h"
#include "thread/TimeValue.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

// The real proxy: its stop and its destruction are what is tested.
using RealProxyCallHarness = calltest::BasicCallHarness<CProxyImpl>;
using RealProxyTunneledCallHarness = calltest::BasicTunneledCallHarness<CProxyImpl>;

namespace {

// Enough reactor passes for any next-pass work left behind to run: each waits for one.
void runPasses(Reactor& reactor)
{
    for (int pass = 0; pass < 3; ++pass) {
        TimeValue none = TimeValue::zero;
        reactor.handle_events(&none);
    }
}

// A call that notes when it is deleted.
class NotingCall : public Call {
public:
    NotingCall(const std::string& callId, RealProxyCallHarness& h, std::vector<std::string>& heard)
        : Call(callId, h.registration, h.proxy.get(), &h.environment),
          heard(heard)
    {
    }
    ~NotingCall() override { heard.push_back("deleted " + getCallId()); }

private:
    std::vector<std::string>& heard;
};

// An INVITE transaction out of the request map that notes when it is deleted.
class LetGoInviteHandler : public calltest::RecordingInviteHandler {
public:
    explicit LetGoInviteHandler(std::vector<std::string>& heard) : heard(heard) {}
    ~LetGoInviteHandler() override { heard.push_back("deleted invite handler"); }
    bool removeFromRequestMap() override { return true; }

private:
    std::vector<std::string>& heard;
};

// A request the call held back during its own re-INVITE; notes its replay.
class CachedRequest : public CallTransaction {
public:
    CachedRequest(Call& call, std::vector<std::string>& heard) : CallTransaction(nullptr, false, &call), heard(heard) {}
    void reprocess() override { heard.push_back("replayed"); }

protected:
    bool isFiled() const override { return false; }
    bool isFinished() const override { return false; }
    void rejectOrphan() override { heard.push_back("answered as an orphan"); }

private:
    std::vector<std::string>& heard;
};

// Ends its call while the stop forces it down, as a call whose end was near does.
class EndsWhenForcedDown : public calltest::RecordingState {
public:
    CallState* forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate) override
    {
        owner->callEnded(reason);
        return RecordingState::forceDown(owner, reason, immediate);
    }
};

struct LetGo {
    const char* what;
    void (*letGo)(RealProxyCallHarness& h, std::vector<std::string>& heard);
    std::vector<std::string> heardAtStop;
};

const LetGo LET_GO[] = {
    {"an ended call, deleted on the next pass",
     [](RealProxyCallHarness& h, std::vector<std::string>& heard) {
         auto* ended = new NotingCall("ended", h, heard);
         h.registration->getCalls().put("ended", ended);
         ended->callEnded(CallEndReason::NORMAL);
     },
     {"deleted ended"}},
    {"the INVITE transaction a call let go, deleted on the next pass",
     [](RealProxyCallHarness& h, std::vector<std::string>& heard) {
         h.call->setInviteHandler(new LetGoInviteHandler(heard));
         h.call->deleteInviteHandler();
     },
     {"deleted invite handler"}},
    {"the replay of a call's held requests, on the next pass",
     [](RealProxyCallHarness& h, std::vector<std::string>& heard) {
         h.call->cacheTransaction(new CachedRequest(*h.call, heard));
         h.call->processCachedMessages();
     },
     {}},
    {"a call that ends itself as the stop forces it down",
     [](RealProxyCallHarness& h, std::vector<std::string>& heard) {
         static EndsWhenForcedDown endsWhenForcedDown;
         auto* ending = new NotingCall("ending", h, heard);
         ending->setState(&endsWhenForcedDown);
         h.registration->getCalls().put("ending", ending);
     },
     {"deleted ending"}},
};

TEST(CProxyStop, WhatWaitsForANextPassGoesAtOnceAndNeverRuns)
{
    for (const LetGo& letGo : LET_GO) {
        for (const bool stopped : {true, false}) {
            SCOPED_TRACE(std::string(letGo.what) + (stopped ? ", stopped" : ", destroyed unstopped"));
            std::vector<std::string> heard; // outlives what notes into it
            RealProxyCallHarness h;
            letGo.letGo(h, heard);
            EXPECT_TRUE(heard.empty());
            if (stopped) {
                h.proxy->stop();
                EXPECT_EQ(h.proxy->getDeferredDelete().waiting(), 0u);
            } else {
                h.proxy.reset();
            }
            EXPECT_EQ(heard, letGo.heardAtStop);
            runPasses(h.engine.reactor);
            EXPECT_EQ(heard, letGo.heardAtStop); // nothing deleted twice, nothing replayed
        }
    }
}

// The callback of a tunnelled call's disconnect-users request waits for an answer from the tunnel
// server, or for a failure notice on a later pass when there was no registration to ask through.
TEST(CProxyStop, ADisconnectCallbackStillWaitingGoesAndALateAnswerIsDropped)
{
    {
        RealProxyTunneledCallHarness h;
        h.begin(true);
        h.call->disconnectUsers(CallEndReason::NORMAL);
        ASSERT_NE(h.onTunnel().disconnectHandler, nullptr);
        const ResponseHandler::Handle handle = h.onTunnel().disconnectHandler->handle();
        h.proxy->stop();
        EXPECT_EQ(*handle, nullptr); // the tunnel side drops an answer to a blank handle
    }
    {
        RealProxyTunneledCallHarness h;
        testsupport::TraceCapture log("SIP", "WARNING");
        TunneledCall closedCall("call-3", h.closedRegistration(), h.proxy.get(), &h.environment, &h.environment);
        closedCall.disconnectUsers(CallEndReason::NORMAL);
        h.proxy->stop();
        runPasses(h.engine.reactor);
        EXPECT_FALSE(log.contains("Failed disconnecting?"));
    }
}

} // namespace
