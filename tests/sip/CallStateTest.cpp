// The call states on a recording owner: for each state and event, what the state asked of the
// call, in order, and the state the call is in afterwards.

#include "sip/call/CallState.h"
#include "sdk/core/CallEndReason.h"
#include "sip/RecordingCallStateOwner.h"
#include "sip/SipUtils.h"
#include "sip/call/CallStateMoves.h"
#include "sip/call/NotWhileReInvitingException.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using calltest::messageOf;
using calltest::MessageShape;
using calltest::RecordingCallStateOwner;
using calltest::RefusalRecorder;
using Owner = RecordingCallStateOwner;
using Lines = std::vector<std::string>;

namespace {

// What can happen to a state. In dispatch each value picks one CallState method, and two of them,
// MEDIA_FAILED and PORTS_SHORT, pick the same one with a different reason. A new value needs its
// own case there: without one dispatch falls through to nullptr and runRows stops at that row.
enum class Event {
    INVITE,
    RESPONSE,
    ACK,
    BYE,
    BYE_RESPONSE,
    CANCEL,
    INFO,
    MEDIA_RESERVED,
    MEDIA_FAILED,
    // A media failure for want of sockets: the port range is used up.
    PORTS_SHORT,
    USERS_CONNECTED,
    USER_CONNECT_FAILED,
    AUTH_TIMER,
    ACK_TIMER,
    MEDIA_CHANGED,
    SAME_LAN,
    // An answer to the re-INVITE that the call sent itself. It goes to ownRequestResponse, while
    // RESPONSE stands for an answer to an INVITE that is being passed on and goes to
    // inviteResponse.
    OWN_RESPONSE,
};

// One line of a state table: the starting state, the event with its input, and what must come out.
// Rows are filled by position, so moving or inserting a field shifts the meaning of the tables
// below, and a new field belongs at the end with a default, as refusals has.
struct Row {
    // Printed with a failed check and used for nothing else, so it has to tell the rows of one
    // table apart.
    const char* name;
    // The state whose method is called. It is also the left side of the move that runRows looks up
    // in CallStateMoves.
    CallState* from;
    Event event;
    MessageShape message;
    // fromClient for messages, fatal for media failures, usingDirectMedia for the same-LAN answer.
    bool flag;
    // Prepares the owner before the event. It runs after runRows has set the CSeqs to 5, so a row
    // may overwrite those as well.
    std::function<void(Owner&)> given;
    // The owner calls expected, compared as a whole list: a missing call, an extra one or a
    // changed order fails the row. An empty list means that the state must leave the owner alone.
    Lines calls;
    // The state afterwards. Handlers return the state even when nothing changes, so a row for an
    // ignored event names its own starting state here and not nullptr.
    CallState* next;
    // What the refusal handler must have received, as code and text. Most rows leave it out, and
    // then the default demands that nothing was refused through the handler. A rejection made
    // through the owner shows up in calls instead, for example as "reject 500".
    Lines refusals = {};
};

// For events that carry no message, and for rows where the content of the ACK, BYE or CANCEL plays
// no part. dispatch still builds a message from it, so the handlers that take one are not called
// with an unset variable.
const MessageShape noMessage;
// CSeq 5 is the number runRows gives the owner as the caller's last one. In Idle this is simply
// the first INVITE, but in Challenged the same message counts as not newer and is ignored.
const MessageShape sdpInvite{0, "INVITE", 5, MessageShape::SDP, ""};
const MessageShape bareInvite{0, "INVITE", 5, MessageShape::NONE, ""};
// CSeq 6 is one above the owner's 5, so this INVITE counts as newer. That lets it pass as a
// re-INVITE in Active and as the repeated INVITE with credentials in Challenged.
const MessageShape reInvite{0, "INVITE", 6, MessageShape::SDP, ""};
const MessageShape bareReInvite{0, "INVITE", 6, MessageShape::NONE, ""};

// An answer to an INVITE. The default CSeq 5 matches the pending INVITE that runRows sets up. A
// row about an old answer passes a lower one, such as 4 in Challenged, and rows with the INVITE
// pending at 6 must pass 6 or their answer is dropped.
MessageShape response(int code, MessageShape::Body body = MessageShape::NONE, unsigned cseq = 5,
                      std::string headers = std::string())
{
    return MessageShape{code, "INVITE", cseq, body, std::move(headers)};
}

// A request without body or extra headers, where only the method and the CSeq matter. Code 0 is
// what the request shapes in this file carry, in contrast to the status code of an answer.
MessageShape request(const char* method, unsigned cseq)
{
    return MessageShape{0, method, cseq, MessageShape::NONE, ""};
}

// An INVITE with a chosen CSeq, body and extra headers. The headers are whole lines, so each one
// passed in brings its own line end.
MessageShape invite(unsigned cseq, MessageShape::Body body, std::string headers = std::string())
{
    return MessageShape{0, "INVITE", cseq, body, std::move(headers)};
}

// The two calls that finish a call, in their fixed order: users are disconnected before the end is
// reported. Closing the media is not included, because states do that at different points; rows
// put the closeMedia line in front themselves.
Lines ends(CallEndReason* reason)
{
    return {"disconnectUsers " + reason->name, "callEnded " + reason->name};
}

// Joins expected lists, so that a row can be put together from shared pieces. The left list is
// taken by value, which leaves constants such as clientOffer unchanged. A bare braced list cannot
// be an operand, which is why the rows write Lines{...} around theirs. Both operands are library
// types, so the operator is found only because the tests sit in the same namespace.
Lines operator+(Lines first, const Lines& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// A stored SDP the owner hands back as its last one.
sipstack::SdpContents* heldSdp()
{
    // Static, so that the message behind the returned pointer is still there when the state uses
    // it, long after this function has returned. Callers all get the SDP of this one message; a
    // change made to it in one row would be seen by later rows.
    static const std::unique_ptr<sipstack::SipMessage> holder = messageOf(sdpInvite);
    return holder->getSdp();
}

// Leaves the owner as runRows made it, with both caller CSeqs at 5 and the recorder's own defaults
// for the rest.
const std::function<void(Owner&)> asIs = [](Owner&) {};
// Media still being reserved. A message with SDP is then stored and processed but not passed on:
// an INVITE in Idle leads to Reserving, and a 200 in Proceeding stays there until MEDIA_RESERVED.
const std::function<void(Owner&)> unreserved = [](Owner& o) { o.allReserved = false; };
const std::function<void(Owner&)> farInvite = [](Owner& o) { o.lastFromClient = false; };
// An owner that has stored an answer earlier: the SDP to be sent on and the code that decides what
// follows. With 200 a MEDIA_RESERVED in Proceeding leads to Answered and starts the ACK timer,
// with 183 it stays in Proceeding. An ACK in Ending takes the reason for the end from the same
// code, as the row with 486 shows.
std::function<void(Owner&)> heldAnswer(int code)
{
    // Captured by value, since the lambda runs only in runRows, when the parameter is gone.
    return [code](Owner& o) {
        o.lastSdp = heldSdp();
        o.responseCode = code;
    };
}

// Turns a row into one call on its starting state and hands back the state returned. It checks
// nothing and catches nothing, so an exception from the state reaches the test;
// RequestsWaitWhileAReInviteIsUnderWay depends on that.
CallState* dispatch(const Row& row, Owner& owner, RefusalRecorder& handler)
{
    // Owned here and destroyed on return, so the message lasts exactly as long as the handler
    // runs. What a row expects later from a stored message has to come from its own setup, as
    // heldAnswer does.
    std::unique_ptr<sipstack::SipMessage> message = messageOf(row.message);
    sipstack::SipMessage* m = message.get();
    CallState* s = row.from;
    // There is no default label: a value without a case drops out of the switch to the return at
    // the end.
    switch (row.event) {
    case Event::INVITE:
        return s->handleInvite(&owner, m, row.flag, &handler);
    case Event::RESPONSE:
        return s->inviteResponse(&owner, m, row.flag);
    case Event::ACK:
        return s->ack(&owner, m, row.flag);
    case Event::BYE:
        return s->handleBye(&owner, m);
    case Event::BYE_RESPONSE:
        // The reason is always NORMAL, so an answered BYE is expected to close with that name. The
        // rows in which the BYE was merely challenged or got a 100 must not use it yet.
        return s->byeResponse(&owner, CallEndReason::NORMAL, m);
    case Event::CANCEL:
        return s->handleCancel(&owner, m, row.flag);
    case Event::INFO:
        return s->handleInfo(&owner, m, row.flag);
    case Event::MEDIA_RESERVED:
        // Carries no data. Whether the message may go on is up to the owner: with connected set to
        // false the same event leaves the call in Reserving.
        return s->mediaReserved(&owner);
    case Event::MEDIA_FAILED:
        // The general failure, refused with 500. The flag says whether it is fatal: in Reserving a
        // failure that is not fatal counts as media reserved, and in Proceeding it changes
        // nothing.
        return s->mediaChannelFailed(&owner, row.flag, CallEndReason::RESERVE_MEDIA_FAILED);
    case Event::PORTS_SHORT:
        // The same method as for MEDIA_FAILED with SOCKET_FAILURE as the reason. Only that makes
        // the difference between a 503, which invites another try, and a 500, so the state has to
        // look at the reason and not just at the failure.
        return s->mediaChannelFailed(&owner, row.flag, CallEndReason::SOCKET_FAILURE);
    case Event::USERS_CONNECTED:
        return s->usersConnected(&owner, row.flag ? "10.0.0.5" : "", 7000);
    // The braces are needed: without them the later case labels would jump over the initialization
    // of error, which does not compile.
    case Event::USER_CONNECT_FAILED: {
        std::string error = "no route";
        return s->userConnectFailed(&owner, error);
    }
    case Event::AUTH_TIMER:
        return s->authenticationTimerExpired(&owner);
    case Event::ACK_TIMER:
        return s->ackTimerExpired(&owner);
    case Event::MEDIA_CHANGED:
        return s->mediaChanged(&owner);
    case Event::SAME_LAN:
        return s->isOnSameLan(&owner, row.flag);
    case Event::OWN_RESPONSE:
        return s->ownRequestResponse(&owner, m, nullptr);
    }
    // Reached only by an event that has no case above. The nullptr is caught by the ASSERT_NE in
    // runRows.
    return nullptr;
}

// Plays each row on an owner and a refusal handler of its own, so no row sees what another one
// left behind and rows can be moved freely. It has to return void because ASSERT_NE leaves the
// function with a plain return.
void runRows(const std::vector<Row>& rows)
{
    for (const Row& row : rows) {
        Owner owner;
        // Both numbers start at 5, the CSeq of sdpInvite and the default of response(). Messages
        // are judged against them: 6 is newer, 4 is old. They are set before given runs, so that a
        // row can move one of them, as pendingAt6 does.
        owner.callerCseq = 5;
        owner.callerInviteCseq = 5;
        row.given(owner);
        RefusalRecorder handler;
        CallState* next = dispatch(row, owner, handler);
        EXPECT_EQ(owner.calls, row.calls) << row.name;
        // An assertion and not an expectation, since the next lines dereference the pointer. It
        // ends the whole table, while the other checks let the remaining rows run.
        ASSERT_NE(next, nullptr) << row.name;
        // Compares names and not pointers, so that a failure prints which state was reached.
        EXPECT_EQ(next->getName(), row.next->getName()) << row.name;
        // Looks up the move that was really made, not the expected one, in the table of permitted
        // moves. It keeps that table in step with the states: a new transition has to be entered
        // in both. Staying in the same state must be permitted too, as many rows do that.
        EXPECT_TRUE(CallStateMoves::allows(*row.from, *next)) << row.name << ": a move the call would refuse";
        EXPECT_EQ(handler.refusals, row.refusals) << row.name;
    }
}

// What taking a first INVITE from the client records. The 5 is the CSeq of the INVITE in the row.
// It is followed by the offer, if there is SDP, and then by passing on.
const Lines takesClientInvite = {"setInviteHandler", "setLastInviteCSeq caller 5", "setLastInviteFromClient client",
                                 "initSession"};
// The same for a first INVITE from the far side. The CSeq is still stored as the caller's, because
// whoever sends the first INVITE is the caller. Only for a re-INVITE does the far side count as
// the called party.
const Lines takesFarInvite = {"setInviteHandler", "setLastInviteCSeq caller 5", "setLastInviteFromClient far",
                              "initSession"};
// An SDP offer from the client, up to the point where it may have to wait for media. The following
// replaceAddressesToRemote belongs to passing on, so it is missing in rows that end in Reserving.
// An offer from the far side stores the remote addresses instead of the peer's.
const Lines clientOffer = {"storeSdp client offer", "processSdp offer", "storePeerAddresses"};

// An INVITE is passed on only when the users are connected and the media are reserved, whichever
// comes last. Reserving is where the call waits, so each of the two events is tried both with the
// other condition met and with it open. Direct media shifts this: a far side that requires it gets
// its SDP reverted to the native one instead of having it processed.
TEST(CallStates, FirstInviteFromIdleAndReserving)
{
    // Two ways for the far side to ask for direct media: the standard Require header naming the
    // extension, and the extension's own header with a value. Both are complete lines ending in
    // CRLF, because they are put among the headers of the message.
    const std::string require = "Require: com.tessaron.DirectMedia\r\n";
    const std::string preferred = "com.tessaron.DirectMedia: Preferred\r\n";
    // Overrides a mere preference of the far side: the preferring INVITE then turns direct media
    // off and sets no peer status. It also suppresses the probe once the users are connected.
    const auto tunnelAlways = [](Owner& o) { o.callSettings.alwaysTunnelMedia = true; };
    const auto notConnected = [](Owner& o) { o.connected = false; };
    // The tail of an INVITE from the far side whose media are relayed. A far side that only
    // prefers direct media goes through it as well, since the preference alone does not settle
    // that media can flow directly.
    const Lines relayedFar = {"storeSdp far offer", "processSdp offer", "storeRemoteAddresses",
                              "replaceAddressesToPeer", "passOnInvite"};
    // Failures in Reserving all take one route: reject, delete the INVITE handler, start the ACK
    // timer and wait in Ending. Only the code differs: 500 for a fatal media failure, 503 without
    // ports, 480 when the users cannot be connected, 487 for a CANCEL. A BYE rejects nothing and
    // just prepares the close.
    runRows({
        {"client INVITE, media ready", CallState::Idle, Event::INVITE, sdpInvite, true, asIs,
         takesClientInvite + clientOffer + Lines{"replaceAddressesToRemote", "passOnInvite"}, CallState::Proceeding},
        {"client INVITE waits for media", CallState::Idle, Event::INVITE, sdpInvite, true, unreserved,
         takesClientInvite + clientOffer, CallState::Reserving},
        {"direct-media headers from the client change nothing", CallState::Idle, Event::INVITE,
         invite(5, MessageShape::SDP, require + "com.tessaron.DirectMedia: Required\r\n"), true, asIs,
         takesClientInvite + clientOffer + Lines{"replaceAddressesToRemote", "passOnInvite"}, CallState::Proceeding},
        {"far side requires direct media: native SDP", CallState::Idle, Event::INVITE,
         invite(5, MessageShape::SDP, require), false, asIs,
         takesFarInvite + Lines{"setPeerSameLanStatus 8", "useDirectMedia on", "storeSdp far offer",
                                "revertNativeMedia", "passOnInvite"},
         CallState::Proceeding},
        {"far side prefers direct media", CallState::Idle, Event::INVITE, invite(5, MessageShape::SDP, preferred),
         false, asIs, takesFarInvite + Lines{"useDirectMedia on", "setPeerSameLanStatus 6"} + relayedFar,
         CallState::Proceeding},
        {"far side prefers direct media, media always tunnelled", CallState::Idle, Event::INVITE,
         invite(5, MessageShape::SDP, preferred), false, tunnelAlways,
         takesFarInvite + Lines{"useDirectMedia off"} + relayedFar, CallState::Proceeding},
        {"far side Required without SDP, users not connected", CallState::Idle, Event::INVITE,
         invite(5, MessageShape::NONE, "com.tessaron.DirectMedia: Required\r\n"), false, notConnected,
         takesFarInvite + Lines{"setPeerSameLanStatus 7", "useDirectMedia on"}, CallState::Reserving},
        {"BYE in Idle", CallState::Idle, Event::BYE, noMessage, true, asIs, {}, CallState::Idle},
        {"users connected: probe, pass on",
         CallState::Reserving,
         Event::USERS_CONNECTED,
         noMessage,
         true,
         asIs,
         {"probeSameLan 10.0.0.5:7000", "passOnInvite"},
         CallState::Proceeding},
        {"users connected, media always tunnelled: no probe",
         CallState::Reserving,
         Event::USERS_CONNECTED,
         noMessage,
         true,
         tunnelAlways,
         {"passOnInvite"},
         CallState::Proceeding},
        {"users connected without an address, media pending",
         CallState::Reserving,
         Event::USERS_CONNECTED,
         noMessage,
         false,
         unreserved,
         {},
         CallState::Reserving},
        {"users connected, far side prefers direct, held SDP",
         CallState::Reserving,
         Event::USERS_CONNECTED,
         noMessage,
         true,
         [](Owner& o) {
             // All four settings describe one situation: the pending INVITE came from the far
             // side, it prefers direct media, direct media is on, and its SDP is still held. The
             // SDP then has to be reverted to the native one before the INVITE goes on, after the
             // probe has been started.
             o.lastFromClient = false;
             o.peerStatus = Owner::SL_PEER_PREFERS_DIRECT;
             o.direct = true;
             o.lastSdp = heldSdp();
         },
         {"probeSameLan 10.0.0.5:7000", "revertNativeMedia", "passOnInvite"},
         CallState::Proceeding},
        {"media reserved for a direct far INVITE",
         CallState::Reserving,
         Event::MEDIA_RESERVED,
         noMessage,
         true,
         [](Owner& o) {
             // Direct media is on for the far INVITE, so the media just reserved are not needed.
             // The row expects them to be closed with SAME_LAN before the SDP is reverted and sent
             // on.
             o.lastFromClient = false;
             o.direct = true;
             o.lastSdp = heldSdp();
         },
         {"closeMedia SAME_LAN", "revertNativeMedia", "storeRemoteAddresses", "replaceAddressesToPeer", "passOnInvite"},
         CallState::Proceeding},
        {"media reserved before the users are connected",
         CallState::Reserving,
         Event::MEDIA_RESERVED,
         noMessage,
         true,
         notConnected,
         {},
         CallState::Reserving},
        {"same LAN for a far INVITE",
         CallState::Reserving,
         Event::SAME_LAN,
         noMessage,
         true,
         farInvite,
         {"closeMedia SAME_LAN", "passOnInvite"},
         CallState::Proceeding},
        {"fatal media failure",
         CallState::Reserving,
         Event::MEDIA_FAILED,
         noMessage,
         true,
         asIs,
         {"reject 500", "deleteInviteHandler", "startAckTimer"},
         CallState::Ending},
        {"no ports for the media: refused to be tried again",
         CallState::Reserving,
         Event::PORTS_SHORT,
         noMessage,
         true,
         asIs,
         {"reject 503", "deleteInviteHandler", "startAckTimer"},
         CallState::Ending},
        {"fatal media failure before the users are connected",
         CallState::Reserving,
         Event::MEDIA_FAILED,
         noMessage,
         true,
         notConnected,
         {"reject 500", "deleteInviteHandler", "startAckTimer"},
         CallState::Ending},
        {"non-fatal media failure before the users are connected waits for them",
         CallState::Reserving,
         Event::MEDIA_FAILED,
         noMessage,
         false,
         notConnected,
         {},
         CallState::Reserving},
        {"non-fatal media failure counts as reserved",
         CallState::Reserving,
         Event::MEDIA_FAILED,
         noMessage,
         false,
         asIs,
         {"passOnInvite"},
         CallState::Proceeding},
        {"users could not be connected",
         CallState::Reserving,
         Event::USER_CONNECT_FAILED,
         noMessage,
         true,
         asIs,
         {"reject 480", "deleteInviteHandler", "startAckTimer"},
         CallState::Ending},
        {"CANCEL while reserving",
         CallState::Reserving,
         Event::CANCEL,
         noMessage,
         true,
         asIs,
         {"reject 487", "deleteInviteHandler", "startAckTimer"},
         CallState::Ending},
        {"BYE while reserving",
         CallState::Reserving,
         Event::BYE,
         noMessage,
         true,
         asIs,
         {"prepareClose"},
         CallState::Ending},
    });
}

// An INVITE has been passed on and its answers come back. A code below 200 keeps the call in
// Proceeding, 407 leads to Challenged, exactly 200 to Answered, and 300 and 486 to Ending. An
// answer whose SDP needs media is held, with its code stored, until MEDIA_RESERVED.
TEST(CallStates, AnswersInProceeding)
{
    // The SDP of an answer, recorded as coming from the far side although the RESPONSE rows that
    // use it set the flag. As with an offer, the address replacement is left out because it
    // happens only when the answer goes on.
    const Lines farAnswer = {"storeSdp far answer", "processSdp answer", "storeRemoteAddresses"};
    const auto direct = [](Owner& o) { o.direct = true; };
    // A held 200 shows the split. The answer itself records the code 200, callAccepted and
    // farAnswer, and stops there. MEDIA_RESERVED later adds replaceAddressesToPeer, passOnResponse
    // and startAckTimer. The timer must not start earlier, since no ACK can come for a 200 that
    // has not been sent on. Together both rows equal the one in which media are ready at once.
    runRows({
        {"ringing",
         CallState::Proceeding,
         Event::RESPONSE,
         response(180),
         true,
         asIs,
         {"storeCurrentResponseCode 180", "passOnResponse"},
         CallState::Proceeding},
        {"challenge",
         CallState::Proceeding,
         Event::RESPONSE,
         response(407),
         true,
         asIs,
         {"startAuthenticatingTimer", "passOnResponse"},
         CallState::Challenged},
        {"busy",
         CallState::Proceeding,
         Event::RESPONSE,
         response(486),
         true,
         asIs,
         {"storeCurrentResponseCode 486", "passOnResponse", "startAckTimer"},
         CallState::Ending},
        {"the lowest final failure, a redirection",
         CallState::Proceeding,
         Event::RESPONSE,
         response(300),
         true,
         asIs,
         {"storeCurrentResponseCode 300", "passOnResponse", "startAckTimer"},
         CallState::Ending},
        {"200 with SDP, media ready", CallState::Proceeding, Event::RESPONSE, response(200, MessageShape::SDP), true,
         asIs,
         Lines{"storeCurrentResponseCode 200", "callAccepted"} + farAnswer +
             Lines{"replaceAddressesToPeer", "passOnResponse", "startAckTimer"},
         CallState::Answered},
        {"200 whose media are pending is held, no ACK timer yet", CallState::Proceeding, Event::RESPONSE,
         response(200, MessageShape::SDP), true, unreserved,
         Lines{"storeCurrentResponseCode 200", "callAccepted"} + farAnswer, CallState::Proceeding},
        {"183 whose media are pending is held", CallState::Proceeding, Event::RESPONSE,
         response(183, MessageShape::SDP), true, unreserved, Lines{"storeCurrentResponseCode 183"} + farAnswer,
         CallState::Proceeding},
        {"200 with a body that is not SDP goes on",
         CallState::Proceeding,
         Event::RESPONSE,
         response(200, MessageShape::TEXT),
         true,
         asIs,
         {"storeCurrentResponseCode 200", "callAccepted", "passOnResponse", "startAckTimer"},
         CallState::Answered},
        {"183 with a body that is not SDP goes on",
         CallState::Proceeding,
         Event::RESPONSE,
         response(183, MessageShape::TEXT),
         true,
         asIs,
         {"storeCurrentResponseCode 183", "passOnResponse"},
         CallState::Proceeding},
        {"only exactly 200 answers",
         CallState::Proceeding,
         Event::RESPONSE,
         response(202),
         true,
         asIs,
         {"storeCurrentResponseCode 202", "passOnResponse"},
         CallState::Proceeding},
        {"direct media accepted",
         CallState::Proceeding,
         Event::RESPONSE,
         response(200, MessageShape::SDP, 5, "com.tessaron.DirectMedia: Accepted\r\n"),
         true,
         direct,
         {"storeCurrentResponseCode 200", "callAccepted", "closeMedia SAME_LAN", "useDirectMedia on", "passOnResponse",
          "startAckTimer"},
         CallState::Answered},
        {"direct media rejected", CallState::Proceeding, Event::RESPONSE,
         response(200, MessageShape::SDP, 5, "com.tessaron.DirectMedia: Rejected\r\n"), true, direct,
         Lines{"storeCurrentResponseCode 200", "callAccepted", "useDirectMedia off"} + farAnswer +
             Lines{"replaceAddressesToPeer", "passOnResponse", "startAckTimer"},
         CallState::Answered},
        {"direct far INVITE: the answer is not touched",
         CallState::Proceeding,
         Event::RESPONSE,
         response(200, MessageShape::SDP),
         false,
         [](Owner& o) {
             // With direct media on an INVITE from the far side, the SDP of the 200 is neither
             // stored nor processed. Compare the client's INVITE, where the DirectMedia header of
             // the answer decides: Accepted closes the media, Rejected goes back to relaying.
             o.direct = true;
             o.lastFromClient = false;
         },
         {"storeCurrentResponseCode 200", "callAccepted", "passOnResponse", "startAckTimer"},
         CallState::Answered},
        {"held 200 goes on once reserved",
         CallState::Proceeding,
         Event::MEDIA_RESERVED,
         noMessage,
         true,
         heldAnswer(200),
         {"replaceAddressesToPeer", "passOnResponse", "startAckTimer"},
         CallState::Answered},
        {"held 183 goes on once reserved",
         CallState::Proceeding,
         Event::MEDIA_RESERVED,
         noMessage,
         true,
         heldAnswer(183),
         {"replaceAddressesToPeer", "passOnResponse"},
         CallState::Proceeding},
        {"fatal media failure cancels",
         CallState::Proceeding,
         Event::MEDIA_FAILED,
         noMessage,
         true,
         asIs,
         {"sendCancel", "reject 500", "closeMedia RESERVE_MEDIA_FAILED", "startAckTimer"},
         CallState::Cancelling},
        {"no ports for the answer's media: cancelled, refused to be tried again",
         CallState::Proceeding,
         Event::PORTS_SHORT,
         noMessage,
         true,
         asIs,
         {"sendCancel", "reject 503", "closeMedia SOCKET_FAILURE", "startAckTimer"},
         CallState::Cancelling},
        {"non-fatal media failure waits",
         CallState::Proceeding,
         Event::MEDIA_FAILED,
         noMessage,
         false,
         asIs,
         {},
         CallState::Proceeding},
        {"CANCEL",
         CallState::Proceeding,
         Event::CANCEL,
         noMessage,
         true,
         asIs,
         {"prepareClose", "startAckTimer"},
         CallState::Cancelling},
        {"settled ICE marks the own re-INVITE",
         CallState::Proceeding,
         Event::MEDIA_CHANGED,
         noMessage,
         true,
         [](Owner& o) {
             // Settled ICE may call for a re-INVITE, but none can be sent while the first INVITE
             // is unanswered. So the state only sets the mark, and the ACK row with needReInvite
             // below shows it being acted on.
             o.controlling = true;
             o.checksCompleted = true;
         },
         {"setNeedToReInvite"},
         CallState::Proceeding},
    });
}

// The rest of a call's life apart from re-INVITEs: the wait for credentials, for the ACK, for the
// end of a BYE or a CANCEL. Each wait has a timer, and the rows with AUTH_TIMER and ACK_TIMER
// check that its expiry closes the media, ends the call and leads back to Idle.
TEST(CallStates, ChallengedAnsweredActiveEndingCancelling)
{
    // Taking the INVITE that answers a challenge. The timer is stopped first, then the end reason
    // kept from the challenge is cleared and the old handler deleted before the new one is set;
    // swapping those two would delete the new one. Unlike takesClientInvite there is no
    // initSession, as the session exists already.
    const Lines takesNewInvite = {"stopAuthenticatingTimer",    "clearCallEndReason",
                                  "deleteInviteHandler",        "setInviteHandler",
                                  "setLastInviteCSeq caller 6", "setLastInviteFromClient client"};
    // What the row in Active sets for the call to send its own re-INVITE: it is the controlling
    // side, the ICE checks are over, they changed the addresses, and the setting permits it. One
    // row takes the setting away again and expects nothing to be sent.
    const auto iceReady = [](Owner& o) {
        o.controlling = true;
        o.checksCompleted = true;
        o.addressesChanged = true;
        o.callSettings.iceReInviteEnabled = true;
    };
    // In Ending not every message ends the call. For a BYE, 100 is ignored and 401 starts the
    // authentication timer, which a repeated BYE stops; only then does a 200 finish. An INVITE
    // restarts the call from there with the full takesClientInvite, even with CSeq 5, the number
    // that Challenged ignores as not newer.
    runRows({
        {"INVITE with credentials", CallState::Challenged, Event::INVITE, reInvite, true, asIs,
         takesNewInvite + clientOffer + Lines{"replaceAddressesToRemote", "passOnInvite"}, CallState::Proceeding},
        {"INVITE with credentials waits for media", CallState::Challenged, Event::INVITE, reInvite, true, unreserved,
         takesNewInvite + clientOffer, CallState::Reserving},
        {"INVITE without SDP", CallState::Challenged, Event::INVITE, bareReInvite, true, asIs,
         takesNewInvite + Lines{"passOnInvite"}, CallState::Proceeding},
        {"INVITE whose CSeq is not newer is ignored",
         CallState::Challenged,
         Event::INVITE,
         sdpInvite,
         true,
         asIs,
         {},
         CallState::Challenged},
        {"a second 401 goes on",
         CallState::Challenged,
         Event::RESPONSE,
         response(401),
         true,
         asIs,
         {"passOnResponse"},
         CallState::Challenged},
        {"an older 401 is dropped",
         CallState::Challenged,
         Event::RESPONSE,
         response(401, MessageShape::NONE, 4),
         true,
         asIs,
         {},
         CallState::Challenged},
        {"no INVITE after the challenge", CallState::Challenged, Event::AUTH_TIMER, noMessage, true, asIs,
         Lines{"deleteInviteHandler", "closeMedia AUTHENTICATION_FAILURE"} +
             ends(CallEndReason::AUTHENTICATION_FAILURE),
         CallState::Idle},
        {"ACK",
         CallState::Answered,
         Event::ACK,
         noMessage,
         true,
         asIs,
         {"stopAckTimer", "setInviteHandler null", "processCachedMessages"},
         CallState::Active},
        {"ACK with SDP updates the addresses",
         CallState::Answered,
         Event::ACK,
         MessageShape{0, "ACK", 5, MessageShape::SDP, ""},
         true,
         asIs,
         {"stopAckTimer", "setInviteHandler null", "processSdp answer", "storePeerAddresses",
          "replaceAddressesToRemote", "processCachedMessages"},
         CallState::Active},
        {"ACK starts the own re-INVITE",
         CallState::ReAnswered,
         Event::ACK,
         noMessage,
         true,
         [&iceReady](Owner& o) {
             // The reference to iceReady is good here because runRows finishes within this test.
             // needReInvite is the mark left earlier by settled ICE; the cached messages are
             // processed before the re-INVITE goes out, since sending it makes further requests
             // wait.
             iceReady(o);
             o.needReInvite = true;
         },
         {"stopAckTimer", "setInviteHandler null", "processCachedMessages", "sendReInvite"},
         CallState::OwnReinviting},
        {"no ACK", CallState::Answered, Event::ACK_TIMER, noMessage, true, asIs,
         Lines{"deleteInviteHandler", "closeMedia NO_RESPONSE_TO_OK", "sendBye caller", "sendBye called"} +
             ends(CallEndReason::NO_RESPONSE_TO_OK),
         CallState::Idle},
        {"CANCEL after the 200",
         CallState::Answered,
         Event::CANCEL,
         noMessage,
         true,
         asIs,
         {"prepareClose", "startAckTimer"},
         CallState::Cancelling},
        {"settled ICE with changed addresses",
         CallState::Active,
         Event::MEDIA_CHANGED,
         noMessage,
         true,
         iceReady,
         {"sendReInvite"},
         CallState::OwnReinviting},
        {"not controlling", CallState::Active, Event::MEDIA_CHANGED, noMessage, true, asIs, {}, CallState::Active},
        {"settled ICE, own re-INVITEs switched off",
         CallState::Active,
         Event::MEDIA_CHANGED,
         noMessage,
         true,
         [&iceReady](Owner& o) {
             // Everything is ready except the setting, which shows that the setting alone is
             // enough to prevent the re-INVITE. The order matters, as iceReady would switch it on
             // again.
             iceReady(o);
             o.callSettings.iceReInviteEnabled = false;
         },
         {},
         CallState::Active},
        {"BYE", CallState::Active, Event::BYE, noMessage, true, asIs, {"prepareClose"}, CallState::Ending},
        {"fatal media failure", CallState::Active, Event::MEDIA_FAILED, noMessage, true, asIs,
         Lines{"sendBye caller", "sendBye called", "closeMedia RESERVE_MEDIA_FAILED"} +
             ends(CallEndReason::RESERVE_MEDIA_FAILED),
         CallState::Idle},
        {"BYE answered", CallState::Ending, Event::BYE_RESPONSE, response(200), true, asIs,
         Lines{"closeMedia NORMAL"} + ends(CallEndReason::NORMAL), CallState::Idle},
        {"BYE's 100 is no answer",
         CallState::Ending,
         Event::BYE_RESPONSE,
         response(100),
         true,
         asIs,
         {},
         CallState::Ending},
        {"BYE challenged",
         CallState::Ending,
         Event::BYE_RESPONSE,
         response(401),
         true,
         asIs,
         {"startAuthenticatingTimer"},
         CallState::Ending},
        {"BYE sent again",
         CallState::Ending,
         Event::BYE,
         noMessage,
         true,
         asIs,
         {"stopAuthenticatingTimer"},
         CallState::Ending},
        {"no BYE after the challenge", CallState::Ending, Event::AUTH_TIMER, noMessage, true, asIs,
         Lines{"stopAuthenticatingTimer", "closeMedia AUTHENTICATION_FAILURE"} +
             ends(CallEndReason::AUTHENTICATION_FAILURE),
         CallState::Idle},
        {"ACK of a busy answer", CallState::Ending, Event::ACK, noMessage, true, heldAnswer(486),
         Lines{"stopAckTimer", "setInviteHandler null", "closeMedia " + SipUtils::getCallEndReason(486)->name} +
             ends(SipUtils::getCallEndReason(486)),
         CallState::Idle},
        {"a new INVITE restarts the call", CallState::Ending, Event::INVITE, bareInvite, true, asIs,
         Lines{"stopAckTimer", "deleteInviteHandler"} + takesClientInvite + Lines{"passOnInvite"},
         CallState::Proceeding},
        {"provisional answer after CANCEL",
         CallState::Cancelling,
         Event::RESPONSE,
         response(180),
         true,
         asIs,
         {"stopAckTimer"},
         CallState::Cancelling},
        {"487 after CANCEL",
         CallState::Cancelling,
         Event::RESPONSE,
         response(487),
         true,
         asIs,
         {"stopAckTimer", "passOnResponse", "startAckTimer"},
         CallState::Ending},
        {"CANCEL timer", CallState::Cancelling, Event::ACK_TIMER, noMessage, true, asIs,
         Lines{"closeMedia CALLER_CANCELLED"} + ends(CallEndReason::CALLER_CANCELLED), CallState::Idle},
    });
}

// A 200 can already be on its way when the CANCEL is sent. The callee then believes the call is
// up, so it gets a BYE, while the caller, who cancelled, gets a 487. The ACK timer of the CANCEL
// is stopped first and started anew for the ACK to that 487, for which Ending waits.
TEST(CallStates, AnswerCrossingTheCancelHangsUpTheCallee)
{
    for (int code : {199, 200, 302}) {
        runRows({{"crossing",
                  CallState::Cancelling,
                  Event::RESPONSE,
                  response(code),
                  true,
                  asIs,
                  {"stopAckTimer", "callAccepted", "sendBye called", "reject 487", "startAckTimer"},
                  CallState::Ending}});
    }
}

// An INFO from the caller is first measured against the caller's CSeq. With the caller at 5 and
// the called party at 1, a 9 is stored for the caller, but a 3 is not newer than 5 and is stored
// for the called party. A 2 from the called party is stored on its side directly. The state stays
// the same in all three cases.
TEST(CallStates, InfoKeepsTheCSeqOfTheSideItCameFrom)
{
    // Low enough that both 3 and 2 are newer than the called party's last number.
    const auto calledAt1 = [](Owner& o) { o.calledCseq = 1; };
    runRows({
        {"newer from the caller",
         CallState::Active,
         Event::INFO,
         request("INFO", 9),
         true,
         asIs,
         {"setLastCallerCseq 9"},
         CallState::Active},
        {"older from the caller counts for the called party",
         CallState::Active,
         Event::INFO,
         request("INFO", 3),
         true,
         calledAt1,
         {"setLastCalledCseq 3"},
         CallState::Active},
        {"from the called party",
         CallState::Answered,
         Event::INFO,
         request("INFO", 2),
         false,
         calledAt1,
         {"setLastCalledCseq 2"},
         CallState::Answered},
    });
}

// A running call is changed by a new INVITE from either side. It takes the same path as a first
// one, through ReReserving or straight to ReProceeding, but without initSession. A re-INVITE that
// is refused leaves the call in Active, as the running call must survive a failed change.
TEST(CallStates, ReInvitesFromActive)
{
    const std::string required = "com.tessaron.DirectMedia: Required\r\n";
    // A re-INVITE from the far side is numbered as the called party's, since the caller here is
    // the client. Each side counts its own CSeq, so the 6 is stored apart from the caller's
    // numbers.
    const Lines takesFarReInvite = {"setInviteHandler", "setLastInviteCSeq called 6", "setLastInviteFromClient far"};
    const Lines takesClientReInvite = {"setInviteHandler", "setLastInviteCSeq caller 6",
                                       "setLastInviteFromClient client"};
    const auto direct = [](Owner& o) { o.direct = true; };
    // An offer with ICE from the far side waits in ReReserving until the checks are over, even
    // though the media are reserved. With direct media on, a far re-INVITE must repeat the
    // Required header: without it there is a 488, and with it the INVITE goes on with its SDP
    // neither stored nor processed.
    runRows({
        {"client re-INVITE, media ready", CallState::Active, Event::INVITE, reInvite, true, asIs,
         takesClientReInvite + clientOffer + Lines{"replaceAddressesToRemote", "passOnInvite"},
         CallState::ReProceeding},
        {"far re-INVITE waits for media", CallState::Active, Event::INVITE, reInvite, false, unreserved,
         takesFarReInvite + Lines{"storeSdp far offer", "processSdp offer", "storeRemoteAddresses"},
         CallState::ReReserving},
        {"re-INVITE without SDP", CallState::Active, Event::INVITE, bareReInvite, true, asIs,
         takesClientReInvite + Lines{"clearProcessedSdpFlag", "passOnInvite"}, CallState::ReProceeding},
        {"direct media: far re-INVITE must keep it",
         CallState::Active,
         Event::INVITE,
         reInvite,
         false,
         direct,
         takesFarReInvite,
         CallState::Active,
         {"488 Requiring direct media on a re-invite!"}},
        {"direct media kept", CallState::Active, Event::INVITE, invite(6, MessageShape::SDP, required), false, direct,
         takesFarReInvite + Lines{"passOnInvite"}, CallState::ReProceeding},
        {"far ICE re-INVITE held while the checks run", CallState::Active, Event::INVITE,
         invite(6, MessageShape::ICE_SDP), false, asIs,
         takesFarReInvite + Lines{"storeSdp far offer", "processSdp offer", "storeRemoteAddresses"},
         CallState::ReReserving},
        {"far ICE re-INVITE once the checks are over", CallState::Active, Event::INVITE,
         invite(6, MessageShape::ICE_SDP), false, [](Owner& o) { o.checksCompleted = true; },
         takesFarReInvite + Lines{"storeSdp far offer", "processSdp offer", "storeRemoteAddresses",
                                  "replaceAddressesToPeer", "passOnInvite"},
         CallState::ReProceeding},
    });
}

// One re-INVITE is pending, and another arrives before it is answered. The caller's pending one
// has CSeq 6, so from the same side 7 is refused with 491, 5 with 400, and 6 is a retransmission
// that gets no reply at all. One from the other side crosses it and gets 491 whatever its own
// number. Nothing may reach the owner, or the pending change would be disturbed.
TEST(CallStates, SecondReInviteWhilePending)
{
    const auto pendingAt6 = [](Owner& o) { o.callerInviteCseq = 6; };
    // Whether the pending re-INVITE still waits for media or has already been passed on makes no
    // difference to the second one.
    for (CallState* pending : {CallState::ReReserving, CallState::ReProceeding}) {
        runRows({
            {"crossing",
             pending,
             Event::INVITE,
             invite(3, MessageShape::SDP),
             false,
             pendingAt6,
             {},
             pending,
             {"491 Already sent reInvite"}},
            {"newer from the same side",
             pending,
             Event::INVITE,
             invite(7, MessageShape::SDP),
             true,
             pendingAt6,
             {},
             pending,
             {"491 Already ReInviting"}},
            {"older from the same side",
             pending,
             Event::INVITE,
             invite(5, MessageShape::SDP),
             true,
             pendingAt6,
             {},
             pending,
             {"400 Stale CSEQ value"}},
            {"retransmission", pending, Event::INVITE, invite(6, MessageShape::SDP), true, pendingAt6, {}, pending},
        });
    }
}

// From a pending re-INVITE back to Active, for those passed on and for the call's own. Whatever
// goes wrong, the call continues as it was: the rows lead back to Active, and where the change had
// already been passed on or challenged, cancelModifications takes it back.
TEST(CallStates, ReInviteStates)
{
    // Only the stored offer, without a response code, as nothing has been answered in ReReserving.
    const auto held = [](Owner& o) { o.lastSdp = heldSdp(); };
    // Moves only the number of the pending INVITE, which the answers are measured against: a 200
    // with CSeq 5 belongs to an earlier INVITE and is dropped, one with 6 counts.
    const auto pendingAt6 = [](Owner& o) { o.callerInviteCseq = 6; };
    const Lines farAnswer = {"storeSdp far answer", "processSdp answer", "storeRemoteAddresses"};
    // Two differences from the first INVITE are easy to miss. A held 202 completes the re-INVITE
    // like a 200 and leads to Active, while in Proceeding a 202 changes nothing. And a media
    // failure in ReProceeding cancels even when it is not fatal. For the call's own re-INVITE a
    // 491 sets the mark and a timer for another try, and leaving OwnReinviting processes the
    // cached messages.
    runRows({
        {"reserved: the re-INVITE goes on",
         CallState::ReReserving,
         Event::MEDIA_RESERVED,
         noMessage,
         true,
         held,
         {"storePeerAddresses", "replaceAddressesToRemote", "passOnInvite"},
         CallState::ReProceeding},
        {"controlling far side's ICE offer goes on once checks completed",
         CallState::ReReserving,
         Event::MEDIA_CHANGED,
         noMessage,
         true,
         [](Owner& o) {
             // The counterpart of the held ICE offer in ReInvitesFromActive: the offer came from
             // the far side and the checks are now over, so the INVITE that waited can go on.
             o.checksCompleted = true;
             o.lastFromClient = false;
         },
         {"passOnInvite"},
         CallState::ReProceeding},
        {"media failure refuses the re-INVITE",
         CallState::ReReserving,
         Event::MEDIA_FAILED,
         noMessage,
         true,
         asIs,
         {"reject 500", "deleteInviteHandler"},
         CallState::Active},
        {"no ports for the re-INVITE's media",
         CallState::ReReserving,
         Event::PORTS_SHORT,
         noMessage,
         true,
         asIs,
         {"reject 503", "deleteInviteHandler"},
         CallState::Active},
        {"older answer dropped",
         CallState::ReProceeding,
         Event::RESPONSE,
         response(200, MessageShape::NONE, 5),
         true,
         pendingAt6,
         {},
         CallState::ReProceeding},
        {"challenge",
         CallState::ReProceeding,
         Event::RESPONSE,
         response(401, MessageShape::NONE, 6),
         true,
         pendingAt6,
         {"startAuthenticatingTimer", "passOnResponse", "setInviteHandler null"},
         CallState::ReChallenged},
        {"refused",
         CallState::ReProceeding,
         Event::RESPONSE,
         response(488, MessageShape::NONE, 6),
         true,
         pendingAt6,
         {"cancelModifications", "passOnResponse", "setInviteHandler null"},
         CallState::Active},
        {"200 without SDP",
         CallState::ReProceeding,
         Event::RESPONSE,
         response(200, MessageShape::NONE, 6),
         true,
         pendingAt6,
         {"passOnResponse"},
         CallState::Active},
        {"200 with a body that is not SDP",
         CallState::ReProceeding,
         Event::RESPONSE,
         response(200, MessageShape::TEXT, 6),
         true,
         pendingAt6,
         {"passOnResponse"},
         CallState::Active},
        {"183 with SDP, media ready", CallState::ReProceeding, Event::RESPONSE, response(183, MessageShape::SDP, 6),
         true, pendingAt6,
         Lines{"storeCurrentResponseCode 183"} + farAnswer + Lines{"replaceAddressesToPeer", "passOnResponse"},
         CallState::ReProceeding},
        {"held 183 goes on, the re-INVITE stays pending",
         CallState::ReProceeding,
         Event::MEDIA_RESERVED,
         noMessage,
         true,
         heldAnswer(183),
         {"replaceAddressesToPeer", "passOnResponse"},
         CallState::ReProceeding},
        {"held 202 goes on as a 200",
         CallState::ReProceeding,
         Event::MEDIA_RESERVED,
         noMessage,
         true,
         heldAnswer(202),
         {"replaceAddressesToPeer", "passOnResponse"},
         CallState::Active},
        {"media failure cancels the re-INVITE",
         CallState::ReProceeding,
         Event::MEDIA_FAILED,
         noMessage,
         false,
         asIs,
         {"sendCancel", "reject 500", "setInviteHandler null", "cancelModifications"},
         CallState::Active},
        {"no ports for the re-INVITE's answer",
         CallState::ReProceeding,
         Event::PORTS_SHORT,
         noMessage,
         false,
         asIs,
         {"sendCancel", "reject 503", "setInviteHandler null", "cancelModifications"},
         CallState::Active},
        {"re-INVITE with credentials", CallState::ReChallenged, Event::INVITE, invite(7, MessageShape::SDP), true,
         pendingAt6,
         Lines{"stopAuthenticatingTimer", "clearCallEndReason", "deleteInviteHandler", "setInviteHandler",
               "setLastInviteCSeq caller 7", "setLastInviteFromClient client"} +
             clientOffer + Lines{"replaceAddressesToRemote", "passOnInvite"},
         CallState::ReProceeding},
        {"re-INVITE whose CSeq is not newer",
         CallState::ReChallenged,
         Event::INVITE,
         invite(5, MessageShape::SDP),
         true,
         asIs,
         {},
         CallState::ReChallenged},
        {"re-INVITE that gives up direct media",
         CallState::ReChallenged,
         Event::INVITE,
         invite(7, MessageShape::SDP, "com.tessaron.DirectMedia: Rejected\r\n"),
         false,
         [](Owner& o) { o.direct = true; },
         {"stopAuthenticatingTimer", "clearCallEndReason", "deleteInviteHandler", "setInviteHandler",
          "setLastInviteCSeq called 7", "setLastInviteFromClient far", "cancelModifications"},
         CallState::Active,
         {"488 Requiring direct media on a re-invite!"}},
        {"no re-INVITE after the challenge",
         CallState::ReChallenged,
         Event::AUTH_TIMER,
         noMessage,
         true,
         asIs,
         {"deleteInviteHandler", "cancelModifications"},
         CallState::Active},
        {"far re-INVITE crosses the own one",
         CallState::OwnReinviting,
         Event::INVITE,
         reInvite,
         false,
         asIs,
         {"setNeedToReInvite", "startReInviteTimer", "processCachedMessages"},
         CallState::Active,
         {"491 Already sent reInvite"}},
        {"491 to the own re-INVITE",
         CallState::OwnReinviting,
         Event::OWN_RESPONSE,
         response(491),
         true,
         asIs,
         {"setNeedToReInvite", "startReInviteTimer", "sendAck 491", "processCachedMessages"},
         CallState::Active},
        {"200 to the own re-INVITE",
         CallState::OwnReinviting,
         Event::OWN_RESPONSE,
         response(200, MessageShape::SDP),
         true,
         asIs,
         {"storeRemoteAddresses", "sendAck 200", "processCachedMessages"},
         CallState::Active},
        {"provisional answer to the own re-INVITE",
         CallState::OwnReinviting,
         Event::OWN_RESPONSE,
         response(180),
         true,
         asIs,
         {},
         CallState::OwnReinviting},
        {"media change while reinviting",
         CallState::OwnReinviting,
         Event::MEDIA_CHANGED,
         noMessage,
         true,
         asIs,
         {},
         CallState::OwnReinviting},
    });
}

// Requests that cannot be handled during a re-INVITE are turned away with an exception instead of
// a new state. runRows cannot be used for that, as it expects a state back, so the test calls
// dispatch itself.
TEST(CallStates, RequestsWaitWhileAReInviteIsUnderWay)
{
    struct Case {
        CallState* state;
        Event event;
        bool fromClient;
    };
    for (const Case& c :
         {Case{CallState::OwnReinviting, Event::INVITE, true}, Case{CallState::OwnReinviting, Event::INFO, false},
          Case{CallState::ReReserving, Event::INFO, true}}) {
        Owner owner;
        RefusalRecorder handler;
        // Built only to feed dispatch, which reads the state, event, message and flag. The
        // expected calls and next state are fillers here and are not compared.
        const Row row{"",           c.state, c.event, request(c.event == Event::INFO ? "INFO" : "INVITE", 9),
                      c.fromClient, asIs,    {},      c.state};
        EXPECT_THROW(dispatch(row, owner, handler), NotWhileReInvitingException) << c.state->getName();
        // The exception is the whole reaction: had the state refused the request as well, the
        // sender would already have an answer to something that is still to be handled.
        EXPECT_TRUE(handler.refusals.empty());
    }
}

TEST(CallStates, TheirLinesNameTheCall)
{
    Owner owner;
    owner.callId = "call-77@host";
    // Set up before the timer expires, so that the line is written while the capture is in place.
    testsupport::TraceCapture log("SIP", "WARNING");
    CallState::Answered->ackTimerExpired(&owner);
    // The line must begin with the call id of the owner, because the states are shared by all
    // calls and the text alone would not tell which one was forced down.
    EXPECT_TRUE(log.contains("call-77@host: Timer expired, no ACK received. Forcing down call."));
}

// Forcing a call down from each state, both for a call deleted at once and for one that still runs
// its course. Deleted at once, it must not report its end or start a timer, because nothing would
// be left to receive either.
TEST(CallStates, ForceDown)
{
    CallEndReason* r = CallEndReason::OAM_CLOSED;
    const std::string close = "closeMedia " + r->name;
    // One state with both outcomes. The calls for a later deletion are always plus
    // unlessImmediate, so the table suits states whose immediate list is the beginning of the
    // longer one.
    struct Case {
        CallState* state;
        Lines always;
        // What follows when the call is not deleted right away.
        Lines unlessImmediate;
        CallState* nextImmediate;
        CallState* next;
    };
    const Lines byes = {"sendBye caller", "sendBye called"};
    // Reserving is the one entry that starts the ACK timer instead of ending the call: its INVITE
    // was just rejected, so the call waits in Ending for the ACK. Cancelling does nothing in
    // either case and stays, as it is on its way down already. ReProceeding and ReChallenged spell
    // out their BYEs because they send the called party's first, the reverse of byes.
    const std::vector<Case> cases = {
        {CallState::Idle, {}, {}, CallState::Idle, CallState::Idle},
        {CallState::Reserving,
         {"reject 500", close, "deleteInviteHandler"},
         {"startAckTimer"},
         CallState::Idle,
         CallState::Ending},
        {CallState::Challenged, {"deleteInviteHandler", close}, ends(r), CallState::Idle, CallState::Idle},
        {CallState::Answered, Lines{close} + byes, ends(r), CallState::Idle, CallState::Idle},
        {CallState::ReAnswered, Lines{close} + byes, ends(r), CallState::Idle, CallState::Idle},
        {CallState::Active, byes + Lines{close}, ends(r), CallState::Idle, CallState::Idle},
        {CallState::Ending, {"stopAckTimer", "deleteInviteHandler", close}, ends(r), CallState::Idle, CallState::Idle},
        {CallState::Cancelling, {}, {}, CallState::Cancelling, CallState::Cancelling},
        {CallState::ReReserving, Lines{"reject 491"} + byes + Lines{"deleteInviteHandler", close}, ends(r),
         CallState::Idle, CallState::Idle},
        {CallState::ReProceeding,
         {"sendCancel", "reject 491", "deleteInviteHandler", "sendBye called", "sendBye caller", close},
         ends(r),
         CallState::Idle,
         CallState::Idle},
        {CallState::ReChallenged,
         {"sendBye called", "sendBye caller", close, "deleteInviteHandler"},
         ends(r),
         CallState::Idle,
         CallState::Idle},
        {CallState::OwnReinviting, byes + Lines{close}, ends(r), CallState::Idle, CallState::Idle},
    };
    for (const Case& c : cases) {
        for (bool immediate : {true, false}) {
            // A new owner for each pass, or the second list would start with the calls of the
            // first.
            Owner owner;
            CallState* next = c.state->forceDown(&owner, r, immediate);
            EXPECT_EQ(owner.calls, immediate ? c.always : c.always + c.unlessImmediate)
                << c.state->getName() << (immediate ? " immediate" : "");
            // Compares the state objects themselves, unlike runRows, and does not look the move up
            // in CallStateMoves.
            EXPECT_EQ(next, immediate ? c.nextImmediate : c.next) << c.state->getName();
        }
    }
    // Proceeding cancels either way; only a call deleted right away drops its INVITE handler.
    Owner immediate;
    // Proceeding cannot be an entry of the table above: its two lists part at the last call,
    // deleteInviteHandler against startAckTimer, so neither is the beginning of the other.
    EXPECT_EQ(CallState::Proceeding->forceDown(&immediate, r, true), CallState::Idle);
    // The extra parentheses keep the commas of the braced list from being read as separate macro
    // arguments.
    EXPECT_EQ(immediate.calls, (Lines{close, "reject 500", "sendCancel", "deleteInviteHandler"}));
    Owner later;
    EXPECT_EQ(CallState::Proceeding->forceDown(&later, r, false), CallState::Cancelling);
    EXPECT_EQ(later.calls, (Lines{close, "reject 500", "sendCancel", "startAckTimer"}));
}

} // namespace
