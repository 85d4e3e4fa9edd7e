// Every transition of the media leg states, with a fake session: the operations in order, the
// log text and the next state.

#include "media/MediaSessionState.h"
#include "media/MediaFakes.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using mediatest::RecordingStateOwner;
using Event = std::function<MediaSessionState*(MediaSessionState&, MediaSessionStateOwner*)>;

// Each event wraps one handler call with fixed arguments, so a table row can hold it as a value.
// Every lambda expression has a closure type of its own, and copying the std::function into a Row
// keeps that type. The second test tells events apart by it, so two constants must not be made
// from one shared lambda.
const Event INIT = [](MediaSessionState& s, MediaSessionStateOwner* o) { return s.init(o); };
const Event JOIN = [](MediaSessionState& s, MediaSessionStateOwner* o) { return s.join(o); };
const Event CLOSE = [](MediaSessionState& s, MediaSessionStateOwner* o) { return s.close(o, CallEndReason::NORMAL); };
// These values come back in the same order in reservedData and in the log text of the "reserved,
// may join" row, so all three change together.
const Event RESERVED = [](MediaSessionState& s, MediaSessionStateOwner* o) {
    return s.mediaReserved(o, "me.host", "10.0.0.9", 443, 40000, 7, 99);
};
// The reason ends up in the expected log of both "reserve failed" rows, in Reserving and in
// AwaitingRelease.
const Event RESERVE_FAILED = [](MediaSessionState& s, MediaSessionStateOwner* o) {
    return s.mediaFailedReservation(o, "no leg");
};
const Event JOINED = [](MediaSessionState& s, MediaSessionStateOwner* o) { return s.mediaJoined(o); };
const Event JOIN_FAILED = [](MediaSessionState& s, MediaSessionStateOwner* o) { return s.mediaFailedJoining(o); };
const Event RELEASED = [](MediaSessionState& s, MediaSessionStateOwner* o) { return s.mediaReleasedOk(o); };
const Event RELEASE_FAILED = [](MediaSessionState& s, MediaSessionStateOwner* o) { return s.mediaFailedReleasing(o); };
// As with LOST and RELAY_FAILED below, the short text is the tail of the expected log lines, which
// shows that the state passes the cause on.
const Event CONNECT_FAILED = [](MediaSessionState& s, MediaSessionStateOwner* o) {
    return s.mediaConnectFailed(o, "refused");
};
const Event CONNECTED = [](MediaSessionState& s, MediaSessionStateOwner* o) { return s.mediaConnected(o); };
const Event LOST = [](MediaSessionState& s, MediaSessionStateOwner* o) { return s.mediaConnectionLost(o, "reset"); };
const Event RELAY_FAILED = [](MediaSessionState& s, MediaSessionStateOwner* o) {
    return s.mediaRelayFailed(o, "gone");
};

// One transition: the state, the event, and what must come of it. Rows are filled by position, so
// a new field belongs at the end with a default, or every row has to be rewritten.
struct Row {
    MediaSessionState* from;
    // Only a label for failure messages; the handler is what is run and what the second test
    // compares.
    const char* event;
    Event handler;
    // Compared as a whole vector, so an operation that is missing, added or out of order fails the
    // row.
    std::vector<std::string> ops;
    std::string log; // "" for none
    MediaSessionState* to;
    // Handed to the fake owner. It separates rows with the same state and event: close in Joining
    // asks for closeMediaTunnel when false and for nothing when true, and a release in Releasing
    // ends in ReleasedWhileConnecting instead of dying.
    bool connecting = false;
    // False in one row only, where a reservation stops in Reserved without doJoin. That row also
    // has to spell out connecting, which comes before it.
    bool joinAtOnce = true;
};

// Serves both tests: the first runs each row, the second reads the rows as the list of what each
// state handles. Removing a row therefore does not just drop a check, it makes the second test
// demand that the event does nothing there, except for close, which that test leaves out.
std::vector<Row> rows()
{
    using S = MediaSessionState;
    // No request to the owner at all. The state may still change, as when Joining becomes Active
    // on "joined".
    const std::vector<std::string> none;
    // The entry the fake records for setMediaLegData: the operation's name, then the arguments of
    // RESERVED. Three rows expect it, among them the one in AwaitingRelease, where the leg data is
    // stored before the release is asked for.
    const std::string reservedData = "setMediaLegData me.host 10.0.0.9 443 40000 7 99";
    // A pattern runs through the rows. While an answer is outstanding, in Reserving and Joining, a
    // close or a lost tunnel leads to AwaitingRelease, and doRelease follows only when the answer
    // arrives, with null as its reason. In Reserved and Active nothing is outstanding, so the same
    // events ask for the release at once and go to Releasing. A failed reservation has no leg to
    // release and goes to Idle with "die".
    return {
        {S::Idle, "init", INIT, {"doReserve"}, "", S::Reserving},
        {S::Idle, "close", CLOSE, none, "", S::Idle},
        {S::Idle,
         "connected",
         CONNECTED,
         {"closeMediaTunnel"},
         "Connected audio in Idle? Closing media tunnel",
         S::Idle},
        {S::Reserving, "close", CLOSE, {"storeCallEndReason NORMAL"}, "", S::AwaitingRelease},
        {S::Reserving,
         "reserved, may join",
         RESERVED,
         {reservedData, "openMedia", "notifyMediaReserved", "doJoin"},
         "Media audio reserved, notifying call:\nmediaHostName = me.host, mediaAddress = 10.0.0.9, mediaTcpPort = 443, "
         "mediaUdpPort = 40000, legId = 7, challenge = 99",
         S::Joining},
        {S::Reserving,
         "reserved, may not join",
         RESERVED,
         {reservedData, "openMedia", "notifyMediaReserved"},
         "reserved, notifying call",
         S::Reserved,
         false,
         false},
        {S::Reserving,
         "reserve failed",
         RESERVE_FAILED,
         {"mediaFailed RESERVE_MEDIA_FAILED", "die"},
         "Media audio failed reserving, due no leg",
         S::Idle},
        {S::Reserving,
         "relay failed",
         RELAY_FAILED,
         {"mediaFailed SOCKET_FAILURE", "storeCallEndReason SOCKET_FAILURE"},
         "Failed aquiring/relaying UDP for audio: gone",
         S::AwaitingRelease},
        {S::Reserving,
         "lost",
         LOST,
         {"mediaFailed ME_TUN_CONN_FAIL", "storeCallEndReason ME_TUN_CONN_FAIL", "closeMediaTunnel"},
         "Whops, audio connection to ME failed! reset",
         S::AwaitingRelease},
        {S::Reserving,
         "connect failed",
         CONNECT_FAILED,
         {"mediaFailed ME_TUN_CONN_FAIL", "storeCallEndReason ME_TUN_CONN_FAIL", "closeMediaTunnel"},
         "Whops, audio failed connecting to ME! refused",
         S::AwaitingRelease},
        {S::Reserving, "connected", CONNECTED, none, "Good, connected to ME in Reserving", S::Reserving},
        {S::Reserved, "join", JOIN, {"doJoin"}, "", S::Joining},
        {S::Reserved, "close", CLOSE, {"doRelease NORMAL"}, "", S::Releasing},
        {S::Reserved,
         "relay failed",
         RELAY_FAILED,
         {"closeMediaTunnel", "mediaFailed MEDIA_CLOSED", "storeCallEndReason MEDIA_CLOSED", "doRelease MEDIA_CLOSED"},
         "Failed aquiring/relaying UDP for audio: gone",
         S::Releasing},
        {S::Reserved,
         "lost",
         LOST,
         {"mediaFailed ME_TUN_CONN_FAIL", "doRelease ME_TUN_CONN_FAIL", "closeMediaTunnel"},
         "Whops, audioconnection lost to ME in Reserved: reset",
         S::Releasing},
        {S::Reserved,
         "connect failed",
         CONNECT_FAILED,
         {"mediaFailed ME_TUN_CONN_FAIL", "doRelease ME_TUN_CONN_FAIL", "closeMediaTunnel"},
         "Whops, audiofailed connecting to ME! refused",
         S::Releasing},
        {S::Reserved, "connected", CONNECTED, none, "", S::Reserved},
        {S::Joining, "joined", JOINED, none, "", S::Active},
        {S::Joining, "close", CLOSE, {"closeMediaTunnel"}, "closing media audio in Joining", S::AwaitingRelease},
        {S::Joining, "close while connecting", CLOSE, none, "closing media audio in Joining", S::AwaitingRelease, true},
        {S::Joining,
         "join failed",
         JOIN_FAILED,
         {"mediaFailed JOIN_MEDIA_FAILED", "storeCallEndReason JOIN_MEDIA_FAILED", "closeMediaTunnel",
          "doRelease JOIN_MEDIA_FAILED"},
         "Media audio failed joining, releasing it",
         S::Releasing},
        {S::Joining,
         "relay failed",
         RELAY_FAILED,
         {"closeMediaTunnel", "mediaFailed MEDIA_CLOSED", "storeCallEndReason MEDIA_CLOSED"},
         "Failed aquiring/relaying UDP for audio in Joining: gone",
         S::AwaitingRelease},
        {S::Joining,
         "lost",
         LOST,
         {"mediaFailed ME_TUN_CONN_FAIL", "storeCallEndReason ME_TUN_CONN_FAIL", "closeMediaTunnel"},
         "Whops, audio connection lost to ME in Joining: reset",
         S::AwaitingRelease},
        {S::Joining,
         "connect failed",
         CONNECT_FAILED,
         {"mediaFailed ME_TUN_CONN_FAIL", "storeCallEndReason ME_TUN_CONN_FAIL", "closeMediaTunnel"},
         "Whops, audiofailed connecting to ME! refused",
         S::AwaitingRelease},
        {S::Joining, "connected", CONNECTED, none, "", S::Joining},
        {S::Active, "close", CLOSE, {"closeMediaTunnel", "doRelease NORMAL"}, "", S::Releasing},
        {S::Active,
         "relay failed",
         RELAY_FAILED,
         {"closeMediaTunnel", "mediaFailed MEDIA_CLOSED", "storeCallEndReason MEDIA_CLOSED", "doRelease MEDIA_CLOSED"},
         "Failed aquiring/relaying UDP for audio in Active: gone",
         S::Releasing},
        {S::Active,
         "lost",
         LOST,
         {"mediaFailed ME_TUN_CONN_FAIL", "doRelease ME_TUN_CONN_FAIL", "closeMediaTunnel"},
         "Whops, audio connection lost to ME in Active: reset",
         S::Releasing},
        {S::Active,
         "connect failed",
         CONNECT_FAILED,
         {"mediaFailed ME_TUN_CONN_FAIL", "doRelease ME_TUN_CONN_FAIL", "closeMediaTunnel"},
         "Whops, audiofailed connecting to ME! refused",
         S::Releasing},
        {S::Active, "connected", CONNECTED, none, "", S::Active},
        {S::AwaitingRelease, "close", CLOSE, none, "", S::AwaitingRelease},
        {S::AwaitingRelease, "reserved", RESERVED, {reservedData, "doRelease null"}, "", S::Releasing},
        {S::AwaitingRelease,
         "reserve failed",
         RESERVE_FAILED,
         {"die"},
         "Media audio failed (no leg) reservation just when I was to close it. No problem",
         S::Idle},
        {S::AwaitingRelease, "joined", JOINED, {"closeMediaTunnel", "doRelease null"}, "", S::Releasing},
        {S::AwaitingRelease, "joined while connecting", JOINED, {"doRelease null"}, "", S::Releasing, true},
        {S::AwaitingRelease, "join failed", JOIN_FAILED, {"closeMediaTunnel", "doRelease null"}, "", S::Releasing},
        {S::AwaitingRelease, "join failed while connecting", JOIN_FAILED, {"doRelease null"}, "", S::Releasing, true},
        {S::Releasing, "close", CLOSE, none, "", S::Releasing},
        {S::Releasing, "released", RELEASED, {"die"}, "", S::Idle},
        {S::Releasing, "released while connecting", RELEASED, none, "", S::ReleasedWhileConnecting, true},
        {S::Releasing,
         "release failed",
         RELEASE_FAILED,
         {"die"},
         "What? Failed releasing audio? Take it as yes.",
         S::Idle},
        {S::Releasing, "release failed while connecting", RELEASE_FAILED, none,
         "Failed releasing audio, hold myself while media tunnel is still connecting.", S::ReleasedWhileConnecting,
         true},
        {S::Releasing,
         "connected",
         CONNECTED,
         {"closeMediaTunnel"},
         "Wow, audio late connected in Releasing. Releasing",
         S::Releasing},
        {S::ReleasedWhileConnecting, "close", CLOSE, none, "", S::ReleasedWhileConnecting, true},
        {S::ReleasedWhileConnecting, "connect failed", CONNECT_FAILED, {"die"}, "", S::Idle, true},
        {S::ReleasedWhileConnecting, "connected", CONNECTED, {"closeMediaTunnel", "die"}, "", S::Idle, true},
        {S::ReleasedWhileConnecting, "lost", LOST, {"die"}, "", S::Idle, true},
    };
}

// Handlers are called directly on the state object and return the next state, so no row depends on
// the one before it. For example, RESERVED in Reserving with joinAtOnce false must return
// Reserved, with three operations and no doJoin.
TEST(MediaSessionStateTest, EveryTransitionDoesItsOperationsInOrderLogsItsTextAndNamesTheNextState)
{
    for (const Row& row : rows()) {
        // Must exist before the handler runs, or the row's log line would be missed. Its scope is
        // one pass, like that of the owner.
        testsupport::TraceCapture trace("ALL", "DEBUG");
        RecordingStateOwner owner;
        // Both flags have to be set before the call, because the handler's choice depends on them.
        owner.connecting = row.connecting;
        owner.joinAtOnce = row.joinAtOnce;
        const std::string what = row.from->name() + " " + row.event;
        // States are singletons, so comparing pointers compares states. EXPECT rather than ASSERT
        // lets the remaining rows run after a failure.
        EXPECT_EQ(row.handler(*row.from, &owner), row.to) << what;
        EXPECT_EQ(owner.ops, row.ops) << what;
        // The message after the check is evaluated only when the check fails, so front() is
        // reached only when there is a line to show.
        if (row.log.empty())
            EXPECT_TRUE(trace.lines().empty()) << what << ": " << trace.lines().front();
        else
            EXPECT_EQ(trace.count(row.log), 1) << what << " logs " << row.log;
    }
}

// Whatever a state does not handle leaves it where it is, silently and without a request.
TEST(MediaSessionStateTest, EventsAStateDoesNotHandleChangeNothing)
{
    // CLOSE is left out because rows() has a close row for each of the eight states. A new event
    // constant has to be added here as well, or its unhandled cases go unchecked.
    const std::vector<std::pair<const char*, Event>> events = {
        {"init", INIT},
        {"join", JOIN},
        {"reserved", RESERVED},
        {"reserve failed", RESERVE_FAILED},
        {"joined", JOINED},
        {"join failed", JOIN_FAILED},
        {"released", RELEASED},
        {"release failed", RELEASE_FAILED},
        {"connect failed", CONNECT_FAILED},
        {"connected", CONNECTED},
        {"lost", LOST},
        {"relay failed", RELAY_FAILED},
    };
    const std::vector<Row> handled = rows();
    // Relies on the ids being consecutive, with these two as the ends. A state added after the
    // last one is visited only once the bound is moved.
    for (int id = MediaSessionState::IDLE; id <= MediaSessionState::RELEASED_WHILE_CONNECTING; ++id) {
        MediaSessionState* state = MediaSessionState::of(static_cast<MediaSessionState::Id>(id));
        for (const auto& [name, event] : events) {
            // std::function objects cannot be compared with each other, so the closure type stands
            // for the event. The flags play no part: RESERVED in Reserving matches two rows and is
            // skipped, while JOINED in Reserving matches none and is run below.
            bool listed = false;
            for (const Row& row : handled)
                listed = listed || (row.from == state && row.handler.target_type() == event.target_type());
            if (listed)
                continue;
            testsupport::TraceCapture trace("ALL", "DEBUG");
            RecordingStateOwner owner;
            // The handler must return the very state it was called on; the next two checks rule
            // out requests and log lines.
            EXPECT_EQ(event(*state, &owner), state) << state->name() << " " << name;
            EXPECT_TRUE(owner.ops.empty()) << state->name() << " " << name;
            EXPECT_TRUE(trace.lines().empty()) << state->name() << " " << name;
        }
    }
}

// The index into the array is the id, so inserting or reordering an id fails here until the names
// follow: Idle is 0 and ReleasedWhileConnecting is 7.
TEST(MediaSessionStateTest, SingletonsCarryTheirNamesInTheOrderOfTheirIds)
{
    const char* names[] = {"Idle",   "Reserving",       "Reserved",  "Joining",
                           "Active", "AwaitingRelease", "Releasing", "ReleasedWhileConnecting"};
    // The bound is the length of names; a ninth state needs both extended.
    for (int id = 0; id < 8; ++id) {
        const auto typed = static_cast<MediaSessionState::Id>(id);
        EXPECT_EQ(MediaSessionState::of(typed)->name(), names[id]);
        EXPECT_EQ(MediaSessionState::of(typed)->id(), typed);
        // nameOf gives a C string, so the characters are compared here, not the pointers.
        EXPECT_STREQ(MediaSessionState::nameOf(typed), names[id]);
    }
}

} // namespace
