// The registrations of local users and their table, on a fake proxy: lookups,
// status texts, expiry on the reactor, and the tunnel-server side of tunnelled users played by a
// fake tunnel.

#include "sip/RegistrationTable.h"

#include "sdk/core/CallEndReason.h"
#include "sip/FakeControlTunnel.h"
#include "sip/FakeProxy.h"
#include "sip/ProxyEngine.h"
#include "sip/TunnelRegistration.h"
#include "sip/TunnelRegistrationListener.h"
#include "sipstack/SipMessage.h"
#include "support/ReactorLoop.h"
#include "tunnel/ConnectUsersHandler.h"
#include "tunnel/DisconnectUsersHandler.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

namespace {

using siptest::FakeControlTunnel;
using siptest::FakeRegistration;

// Keeps the outcomes in the order told, so a test can check both the wording and that nothing was
// told twice.
class Outcome : public TunnelRegistrationListener {
public:
    void userRegistered() override { heard.push_back("registered"); }
    void userRegistrationFailed(const std::string& text) override { heard.push_back("failed: " + text); }
    std::vector<std::string> heard;
};

// The order of the members matters: the table is given pointers to the proxy and the tunnel, so it
// is declared last and destroyed first, while both still exist.
class RegistrationTableTest : public ::testing::Test {
protected:
    RegistrationTableTest() : table(&proxy) {}

    // Registers a user without the tunnel. Creating the entry does not start its expiry, so the
    // timer is started here by hand. The default of 60 seconds is far longer than a test runs,
    // which keeps expiry out of tests that are not about it.
    UdpRegistration* direct(const std::string& user, const std::string& contact, unsigned expires = 60)
    {
        UdpRegistration* made = table.create(user, sipstack::NameAddr(contact), expires, false, false);
        made->startRegistrationTimer(static_cast<int>(expires));
        return made;
    }
    // The fourth argument of create, true here, asks for a user on the tunnel, so the table must
    // know the tunnel first. The result is null when the tunnel gives no registration, and then no
    // timer is started; callers that expect success check for it.
    TunnelRegistration* tunnelled(const std::string& user, const std::string& contact, unsigned expires = 60)
    {
        table.setControlTunnel(&tunnel);
        auto* made =
            dynamic_cast<TunnelRegistration*>(table.create(user, sipstack::NameAddr(contact), expires, true, false));
        if (made != nullptr) {
            made->startRegistrationTimer(static_cast<int>(expires));
        }
        return made;
    }

    siptest::ProxyEngine engine;
    siptest::FakeProxy proxy;
    FakeControlTunnel tunnel{"127.0.0.1:5060"};
    RegistrationTable table;
};

std::unique_ptr<sipstack::SipMessage> message(const std::string& requestUri, const std::string& from,
                                              const std::string& to, const std::string& contact, const std::string& via)
{
    return sipstack::SipMessage::make(
        "MESSAGE " + requestUri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + via + ";branch=z9hG4bK-1\r\nFrom: <" + from +
        ">;tag=1\r\nTo: <" + to + ">\r\nCall-ID: c\r\nCSeq: 1 MESSAGE\r\n" +
        (contact.empty() ? "" : "Contact: <" + contact + ">\r\n") + "Content-Length: 0\r\n\r\n");
}

} // namespace

TEST_F(RegistrationTableTest, MessagesAreMatchedToTheirSenderAndTheirTarget)
{
    // The contacts differ in what they leave out: carol has no user part and erin no port. Alice
    // and carol share a host, so only the port tells them apart.
    direct("alice@example.com", "sip:alice@127.0.0.1:5070");
    direct("bob@example.com", "sip:bob@10.0.0.5:5080");
    direct("carol@example.com", "sip:127.0.0.1:5090");
    direct("dave@example.com", "sip:dave@127.0.0.2:5095");
    direct("erin@example.com", "sip:erin@127.0.0.3");
    struct Case {
        const char* name;
        const char* requestUri;
        const char* from;
        const char* to;
        const char* contact;
        const char* via;
        const char* cameFrom; // null: none
        const char* destinedTo;
    };
    const Case cases[] = {
        {"by From and request-URI", "sip:alice@example.com", "sip:alice@example.com:5070", "sip:zed@example.com", "",
         "10.9.9.9:5060", "alice@example.com", "alice@example.com"},
        {"by Contact and To", "sip:zed@example.com", "sip:zed@example.com", "sip:bob@example.com",
         "sip:bob@10.0.0.5:5080", "10.9.9.9:5060", "bob@example.com", "bob@example.com"},
        {"by the stack's record of the sender", "sip:zed@example.com", "sip:zed@example.com", "sip:yan@example.com",
         "sip:zed@10.9.9.9", "10.9.9.9:5060;received=127.0.0.1;rport=5090", "carol@example.com", nullptr},
        // A softphone calling another user of this engine: only its Via says who sent it.
        {"by the sender's host and port against a contact with a user", "sip:zed@example.com",
         "sip:zed@example.com", "sip:yan@example.com", "", "127.0.0.2:5095", "dave@example.com", nullptr},
        {"by the sender's port defaulting like the contact's", "sip:zed@example.com", "sip:zed@example.com",
         "sip:yan@example.com", "", "127.0.0.3", "erin@example.com", nullptr},
        {"by the sender's host with another port", "sip:zed@example.com", "sip:zed@example.com",
         "sip:yan@example.com", "", "127.0.0.2:5096", nullptr, nullptr},
        {"by a numeric request-URI's contact", "sip:bob@10.0.0.5:5080", "sip:zed@example.com", "sip:yan@example.com",
         "", "10.9.9.9:5060", nullptr, "bob@example.com"},
        {"nobody", "sip:zed@10.1.1.1", "sip:zed@example.com", "sip:yan@example.com", "sip:zed@10.9.9.9",
         "10.9.9.9:5060", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = message(c.requestUri, c.from, c.to, c.contact, c.via);
        ASSERT_NE(m, nullptr);
        // The two lookups are independent: a message may have a known sender and no known target,
        // as in carol's row, or the reverse, as in the row with a numeric request-URI.
        const UdpRegistration* from = table.findRegistrationRequestCameFrom(*m);
        const UdpRegistration* to = table.findRegistrationDestinedTo(*m);
        // A missing registration is turned into "-", so found and not found are compared as text
        // and a mismatch prints the user's name instead of a pointer.
        EXPECT_EQ(from != nullptr ? from->getUserId() : "-", c.cameFrom != nullptr ? c.cameFrom : "-");
        EXPECT_EQ(to != nullptr ? to->getUserId() : "-", c.destinedTo != nullptr ? c.destinedTo : "-");
    }
    // Alice is on port 5070; the same user and host on another port is not her contact.
    EXPECT_EQ(table.getByContact("alice@127.0.0.1:5071"), nullptr);
}

// A stranger may write a registered user into From or Contact: only the flow the user's REGISTER
// came on makes a request the softphone's own.
TEST_F(RegistrationTableTest, OnlyTheFlowARegisterCameOnIsTheSoftphones)
{
    UdpRegistration* alice = direct("alice@example.com", "sip:alice@127.0.0.1:5070");
    alice->setFlow(SenderFlow::of(*message("sip:r", "sip:alice@example.com", "sip:alice@example.com", "",
                                           "127.0.0.1:5070;received=127.0.0.9;rport=40001")));
    direct("bob@example.com", "sip:bob@127.0.0.1:5080"); // no flow recorded: matches nothing
    struct Case {
        const char* name;
        const char* via;
        bool alicesOwn;
    };
    // Address and port must both match. The last row has no received or rport and names exactly
    // alice's contact, which is still not enough.
    const Case cases[] = {
        {"the same received address and rport", "127.0.0.1:5070;received=127.0.0.9;rport=40001", true},
        {"another port of the same address", "127.0.0.1:5070;received=127.0.0.9;rport=40002", false},
        {"another address with the same port", "127.0.0.1:5070;received=127.0.0.8;rport=40001", false},
        {"the contact's address and port, as the Via claims them", "127.0.0.1:5070", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // From and Contact name alice in every row, so the Via alone decides the result.
        const auto m = message("sip:zed@example.com", "sip:alice@example.com", "sip:zed@example.com",
                               "sip:alice@127.0.0.1:5070", c.via);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(table.findRegistrationOfFlow(*m), c.alicesOwn ? alice : nullptr);
    }
    EXPECT_TRUE(table.holdsRegistrationFrom("127.0.0.9"));
    EXPECT_FALSE(table.holdsRegistrationFrom("127.0.0.1"));
}

TEST_F(RegistrationTableTest, StatusTextsAndModesFollowTheRoadOfEachUser)
{
    EXPECT_EQ(table.toString(), "Registrations: <empty>");
    EXPECT_EQ(table.dumpAll(), "");
    EXPECT_FALSE(table.hasUdpRegistrations());

    // Bob is added before alice, yet the texts below list alice first: the output follows the user
    // id and not the order of registration.
    UdpRegistration* bob = direct("bob@example.com", "sip:bob@127.0.0.1:5080", 30);
    bob->setOverTcp(true);
    UdpRegistration* alice = direct("alice@example.com", "sip:alice@127.0.0.1", 30);
    // The first client name given stays; the second call must not replace it, which the dump below
    // shows.
    alice->registerUser("Soft Phone 2", nullptr);
    alice->registerUser("Another", nullptr);
    EXPECT_EQ(table.toString(), "Registrations: alice@example.com->alice@example.com on 127.0.0.1:0, "
                                "bob@example.com->bob@example.com on 127.0.0.1:5080");
    // The seconds left depend on when the clock ticks.
    EXPECT_EQ(std::regex_replace(table.dumpAll(), std::regex(" (59|60) "), " N "),
              "\nalice@example.com 127.0.0.1:0 SIP UDP N Soft Phone 2\nbob@example.com 127.0.0.1:5080 SIP TCP N ");
    // For places where a space would split the name; the stored name keeps its spaces, as the dump
    // shows.
    EXPECT_EQ(alice->getClientNoSpace(), "Soft_Phone_2");
    EXPECT_TRUE(table.hasUdpRegistrations());
    EXPECT_TRUE(table.hasTcpRegistrations());
    EXPECT_FALSE(table.hasTunneledRegistrations());
    EXPECT_TRUE(alice->usingLoopbackMedia());
    alice->setUsingLoopbackMedia(false);
    EXPECT_FALSE(alice->usingLoopbackMedia());

    // Direct users leave the table within the call, without a turn of the reactor; a tunnelled
    // user has an answer to wait for.
    alice->unregisterUser();
    bob->unregisterUser();
    EXPECT_TRUE(table.isEmpty());
}

// Twice the granted time, so one missed refresh does not end it; a refresh keeps the object and
// its first client name.
TEST_F(RegistrationTableTest, ARegistrationEndsAtTwiceItsExpiryUnlessRefreshed)
{
    // An expiry of 1 second puts the end at 2 seconds, so the entry must still be there after 1.2.
    UdpRegistration* alice = direct("alice@example.com", "sip:alice@127.0.0.1:5070", 1);
    alice->registerUser("First", nullptr);
    testsupport::runFor(engine.reactor, 1.2);
    ASSERT_EQ(table.get("alice@example.com"), alice);
    // Starts the time anew and moves the contact. Without it the entry would be gone at the next
    // check, 2.4 seconds after the start; with it the end moves to about 3.2 seconds.
    alice->reregister(sipstack::NameAddr("sip:alice@127.0.0.1:5071"), 1);
    alice->registerUser("Second", nullptr);
    testsupport::runFor(engine.reactor, 1.2);
    // Compares the pointer and not just the presence: others may hold on to the registration
    // across a refresh.
    ASSERT_EQ(table.get("alice@example.com"), alice);
    EXPECT_EQ(alice->getContactUri().port(), 5071);
    EXPECT_EQ(alice->getClientName(), "First");
    // About 0.8 seconds are left at this point; the limit of 3 leaves room for a slow machine. The
    // alice pointer must not be used once the table is empty.
    EXPECT_TRUE(testsupport::runUntil(
        engine.reactor, [&] { return table.isEmpty(); }, 3.0));
}

TEST_F(RegistrationTableTest, ATunnelledUserIsRegisteredOnTheTunnelServerWithAFrameSafeClientName)
{
    TunnelRegistration* alice = tunnelled("alice@example.com", "sip:alice@127.0.0.1:5070");
    ASSERT_NE(alice, nullptr);
    Outcome outcome;
    // The semicolons are taken out and the space stays, so "Soft;;Phone; 2" reaches the tunnel
    // server as "SoftPhone 2".
    alice->registerUser("Soft;;Phone; 2", &outcome);
    FakeRegistration* side = tunnel.registrationOf("alice@example.com");
    ASSERT_NE(side, nullptr);
    ASSERT_EQ(side->clientTypes, std::vector<std::string>{"SoftPhone 2"});
    // Asking is not yet being registered: the listener hears nothing until the tunnel server
    // confirms.
    EXPECT_TRUE(outcome.heard.empty());
    side->confirm();
    EXPECT_EQ(outcome.heard, std::vector<std::string>{"registered"});
    EXPECT_EQ(alice->getMode(), "Tunneled");
    EXPECT_TRUE(table.hasTunneledRegistrations());
    EXPECT_FALSE(table.hasUdpRegistrations());
    EXPECT_EQ(alice->toString(), "Tunneled user alice@example.com on 127.0.0.1:5070; calls: CallTable: <empty>");

    // The tunnel came back: a fresh tunnel-side registration with the stored name.
    table.reregisterAll();
    // The fake keeps a closed registration readable, which is why the old side can still be
    // checked after it was replaced.
    EXPECT_TRUE(side->closed);
    FakeRegistration* again = tunnel.registrationOf("alice@example.com");
    ASSERT_NE(again, side);
    EXPECT_EQ(again->clientTypes, std::vector<std::string>{"SoftPhone 2"});
    again->confirm();
    // The listener waited for the first registration only; the confirmation after a reconnect must
    // not reach it again.
    EXPECT_EQ(outcome.heard.size(), 1u);

    // Unregistered: out of the table at once, gone when the tunnel server answers (ASan watches).
    alice->unregisterUser();
    // The object outlives its table entry here, because the answer to the unregistration still has
    // to find it.
    EXPECT_TRUE(table.isEmpty());
    ASSERT_NE(again->unregisterHandler, nullptr);
    again->confirmUnregistration();
    EXPECT_TRUE(again->closed);
}

TEST_F(RegistrationTableTest, ARefusalOnTheTunnelServerEndsTheRegistrationWithoutUnregistering)
{
    TunnelRegistration* alice = tunnelled("alice@example.com", "sip:alice@127.0.0.1:5070");
    Outcome outcome;
    alice->registerUser("Phone", &outcome);
    FakeRegistration* side = tunnel.registrationOf("alice@example.com");
    // Answers the pending registration with a failure. The user is ended from within that answer,
    // so alice must not be touched afterwards.
    side->refuse("User unknown");
    EXPECT_EQ(outcome.heard, std::vector<std::string>{"failed: User unknown"});
    EXPECT_TRUE(table.isEmpty());
    EXPECT_TRUE(side->closed);
    // Nothing was registered on the tunnel server, so no unregistration may be asked of it.
    EXPECT_EQ(side->unregisterHandler, nullptr);

    // From here the tunnel hands out no registration at all, unlike the refusal above that came as
    // a later answer. Creating the user then gives null and must leave no half-made entry in the
    // table.
    tunnel.refuseRegistrations = true;
    EXPECT_EQ(tunnelled("bob@example.com", "sip:bob@127.0.0.1:5080"), nullptr);
    EXPECT_TRUE(table.isEmpty());
}

// An expired tunnelled user waits for the tunnel server's answer; a proxy that stops first
// still ends it, and a new registration of the same user does too (ASan and the leak check watch).
TEST_F(RegistrationTableTest, ATunnelledUserAwaitingItsUnregistrationAnswerEndsWithTheTable)
{
    // Twice an expiry of 0 is still 0, so both users run out as soon as the reactor turns. Two are
    // needed because they end in different ways below: alice by registering again, bob by the
    // table being emptied.
    tunnelled("alice@example.com", "sip:alice@127.0.0.1:5070", 0);
    tunnelled("bob@example.com", "sip:bob@127.0.0.1:5080", 0);
    ASSERT_TRUE(testsupport::runUntil(engine.reactor, [&] { return table.isEmpty(); }));
    // Fetched before alice registers again, since after that the tunnel returns her new
    // registration under the same name.
    FakeRegistration* alice = tunnel.registrationOf("alice@example.com");
    ASSERT_NE(alice->unregisterHandler, nullptr);
    EXPECT_FALSE(alice->closed);

    // The new registration closes the old one without waiting for its answer, which may never
    // come.
    ASSERT_NE(tunnelled("alice@example.com", "sip:alice@127.0.0.1:5070"), nullptr);
    EXPECT_TRUE(alice->closed);
    // Bob is no longer in the table but still waits for his answer; emptying the table has to
    // reach such leftovers too.
    table.deleteAll();
    EXPECT_TRUE(tunnel.registrationOf("bob@example.com")->closed);
    EXPECT_TRUE(table.isEmpty());
}

// The tunnel server refuses a re-registration of a user whose unregistration is already on its
// way: the user ends once, and a later registration of the same user and the stop find nothing
// left of it (ASan watches).
TEST_F(RegistrationTableTest, ARefusalWhileTheUnregistrationIsOnItsWayEndsTheUserOnce)
{
    TunnelRegistration* alice = tunnelled("alice@example.com", "sip:alice@127.0.0.1:5070");
    ASSERT_NE(alice, nullptr);
    // Leaves a registration request open on the new tunnel-side registration, so that with the
    // unregistration that follows two answers are outstanding at the same time.
    table.reregisterAll();
    FakeRegistration* side = tunnel.registrationOf("alice@example.com");
    ASSERT_NE(side->registerHandler, nullptr);
    alice->unregisterUser();
    ASSERT_NE(side->unregisterHandler, nullptr);
    // Ends the user through the registration's answer while the unregistration is still
    // unanswered. Both paths lead to the same clean-up, which must run once.
    side->refuse("Request failed");
    EXPECT_TRUE(side->closed);

    // Registering the same user and emptying the table both look for leftovers of the old one; an
    // entry that remained would be ended a second time here.
    ASSERT_NE(tunnelled("alice@example.com", "sip:alice@127.0.0.1:5070"), nullptr);
    table.deleteAll();
    EXPECT_TRUE(table.isEmpty());
}

// Whoever waits for a user's first registration on the tunnel server hears of it once, also
// when the registration ends before the tunnel server answered; a listener that went first
// hears nothing, even from a registration that already left the table.
TEST_F(RegistrationTableTest, AListenerWaitingForTheTunnelServerAlwaysHearsOnce)
{
    struct Case {
        const char* name;
        // What ends the registration after the user has unregistered and before the tunnel server
        // has answered anything.
        std::function<void()> end;
    };
    const Case cases[] = {
        {"the user registers anew while the old one leaves",
         [this] { (void)tunnelled("alice@example.com", "sip:alice@127.0.0.1:5071"); }},
        {"the proxy stops", [this] { table.deleteAll(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TunnelRegistration* alice = tunnelled("alice@example.com", "sip:alice@127.0.0.1:5070");
        ASSERT_NE(alice, nullptr);
        Outcome outcome;
        alice->registerUser("Phone", &outcome);
        // The registration request is still unanswered at this point, so the listener is owed an
        // outcome that can no longer be a success.
        alice->unregisterUser();
        c.end();
        // Stops the test when nothing was heard, since the next line reads the first entry.
        ASSERT_EQ(outcome.heard.size(), 1u);
        // Tests that the text starts with "failed: "; the wording after it is left open.
        EXPECT_EQ(outcome.heard[0].rfind("failed: ", 0), 0u) << outcome.heard[0];
        // Clears the table for the next row and, by ending everything once more, shows that the
        // listener is not told twice. It has to come before outcome goes out of scope.
        table.deleteAll();
        EXPECT_EQ(outcome.heard.size(), 1u);
    }

    // On the heap so that it can be destroyed in the middle of the test, while the registration it
    // listened to still exists.
    auto outcome = std::make_unique<Outcome>();
    TunnelRegistration* bob = tunnelled("bob@example.com", "sip:bob@127.0.0.1:5080");
    bob->registerUser("Phone", outcome.get());
    bob->unregisterUser();
    // Must come before the listener is destroyed. Bob has already left the table, so the search
    // has to cover registrations that only wait for their answer.
    table.forgetListener(outcome.get());
    outcome.reset();
    // The late answer would go to the destroyed listener if the registration still held its
    // pointer.
    tunnel.registrationOf("bob@example.com")->confirm();
    table.deleteAll();
}

namespace {
// One object takes both kinds of answer, so their order relative to each other can be checked too.
class UsersAnswers : public ConnectUsersHandler, public DisconnectUsersHandler {
public:
    void connectUsersFailed(std::string error) override { heard.push_back("connect failed: " + error); }
    void connectUsersOk(std::string, int, bool) override { heard.push_back("connected"); }
    void disconnectUsersFailed(std::string error) override { heard.push_back("disconnect failed: " + error); }
    void disconnectUsersOk() override { heard.push_back("disconnected"); }
    std::vector<std::string> heard;
};
} // namespace

// A user left without a tunnel-side registration (the tunnel gave none when it came back) asks
// the tunnel server nothing, yet a call's connect and disconnect are still answered, later.
TEST(TunnelRegistrationWithoutTunnelSide, ConnectAndDisconnectFailLater)
{
    // Built without the fixture, whose engine has no tunnel manager. The order of the locals
    // follows the fixture's, so the table goes before the tunnel and the proxy.
    siptest::ProxyEngine engine(true);
    siptest::FakeProxy proxy;
    FakeControlTunnel tunnel{"127.0.0.1:5060"};
    RegistrationTable table(&proxy);
    table.setControlTunnel(&tunnel);
    auto* alice = dynamic_cast<TunnelRegistration*>(
        table.create("alice@example.com", sipstack::NameAddr("sip:alice@127.0.0.1:5070"), 60, true, false));
    ASSERT_NE(alice, nullptr);
    // Set only after alice was created, as creation would fail otherwise. Registering anew then
    // closes her old tunnel-side registration and gets none in its place, while she stays in the
    // table.
    tunnel.refuseRegistrations = true;
    table.reregisterAll();
    ASSERT_EQ(alice->getRegistration(), nullptr);

    UsersAnswers answers;
    alice->connectToUser(&answers, "bob@example.com", "call-1");
    alice->disconnectFromUser(&answers, "bob@example.com", "call-1", false, CallEndReason::NORMAL);
    // The answers come from the reactor and not from inside the two calls, so a caller is not
    // called back while still busy with its own request.
    EXPECT_TRUE(answers.heard.empty()) << "told within the call";
    ASSERT_TRUE(testsupport::runUntil(engine.reactor, [&] { return answers.heard.size() >= 2; }));
    // The failures arrive in the order of the requests, and each names the user who has no
    // registration, not the one to be connected.
    EXPECT_EQ(answers.heard, (std::vector<std::string>{
                                 "connect failed: No registration of alice@example.com on the tunnel server",
                                 "disconnect failed: No registration of alice@example.com on the tunnel server"}));
    table.deleteAll();
}
