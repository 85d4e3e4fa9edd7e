/*
 * Sends real datagrams over loopback and checks what the socket hands to its listener. The fixture
 * opens the socket, a raw peer sends to it, and the test then runs the reactor by hand, so several
 * datagrams can wait before the first pass and the effect of a single pass can be seen. What
 * arrives is recorded, and a hook run after each datagram lets a test stop, close or destroy the
 * socket in the middle of a delivery.
 */
#include "net/UdpSocket.h"
#include "net/UdpListener.h"
#include "util/Reactor.h"

#include "net/LoopbackPeer.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using looptest::loopback;
using looptest::RawUdp;
using testsupport::runUntil;

class Recorder : public UdpListener {
public:
    void onInput(char* data, int length, const InetAddr& from) override
    {
        datagrams.emplace_back(data, static_cast<size_t>(length));
        senders.push_back(from);
        // Runs after the datagram is stored, so a hook can decide by the number received. The hook
        // may destroy the socket, but not this recorder, which belongs to the fixture.
        if (afterInput)
            afterInput();
    }
    void onError(std::string reason, QoxIcmpError) override { errors.push_back(reason); }
    void onClosed(std::string) override {}

    std::vector<std::string> datagrams;
    std::vector<InetAddr> senders;
    std::vector<std::string> errors;
    std::function<void()> afterInput;
};

class UdpSocketTest : public ::testing::Test {
protected:
    // An open socket on 127.0.0.1 with the given receiver.
    std::unique_ptr<UdpSocket> openSocket(UdpListener* listener)
    {
        auto s = std::make_unique<UdpSocket>(listener, 0, "", &reactor);
        s->setLocalAddr(loopback());
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this helper must
        // return the socket.
        EXPECT_TRUE(s->open(false));
        return s;
    }
    // Sends the datagrams and waits until the socket's handle has them all.
    void sendAll(UdpSocket& to, const std::vector<std::string>& datagrams)
    {
        // A failed ASSERT leaves only this helper; the calling test goes on.
        for (const std::string& d : datagrams)
            ASSERT_TRUE(peer.sendTo(to.getLocalAddr(), d));
        usleep(20000);
    }

    // The sockets are locals of the tests, so they are gone before this reactor and the recorder
    // they point to.
    Reactor reactor;
    RawUdp peer;
    Recorder recorder;
};

// Numbered datagrams of different lengths, so that order, completeness and cutting show.
std::vector<std::string> numbered(size_t count)
{
    std::vector<std::string> datagrams;
    // Datagram 1 carries 37 pattern bytes, 8 carries 296 and 9 wraps round to 33. The pattern
    // stays below 300 bytes, so none of these is cut by the receive buffer.
    for (size_t i = 0; i < count; ++i)
        datagrams.push_back(std::to_string(i) + ":" + looptest::pattern(i * 37 % 300));
    return datagrams;
}

TEST_F(UdpSocketTest, OneReadinessReportDrainsEveryWaitingDatagramInOrder)
{
    // Fewer than one batch, exactly one, and several with a short one last.
    for (size_t count : {3, 8, 20}) {
        auto s = openSocket(&recorder);
        // The recorder is shared by the three rounds. The senders are not cleared, which does no
        // harm as they are all the same peer.
        recorder.datagrams.clear();
        const std::vector<std::string> sent = numbered(count);
        sendAll(*s, sent);
        TimeValue zero;
        // The result is 1 for 3, 8 and 20 datagrams alike: one ready socket, however much it had
        // waiting.
        EXPECT_EQ(reactor.handle_events(&zero), 1) << count;
        EXPECT_EQ(recorder.datagrams, sent) << count;
        EXPECT_EQ(recorder.senders.at(0), peer.address());
        EXPECT_EQ(recorder.senders.back(), peer.address());
    }
}

// A flooded socket must not hold the reactor: one report reads at most 16 batches of 8, and
// the rest follows on the next pass, in order.
TEST_F(UdpSocketTest, AFloodIsReadOverSeveralPassesInOrder)
{
    auto s = openSocket(&recorder);
    std::vector<std::string> sent;
    for (int i = 0; i < 150; ++i)
        sent.push_back(std::to_string(i)); // short, so that the default receive buffer holds them
    sendAll(*s, sent);
    TimeValue zero;
    // With 150 waiting, the first pass stops at 16 * 8 = 128 and the second must deliver the
    // remaining 22.
    reactor.handle_events(&zero);
    EXPECT_EQ(recorder.datagrams.size(), 128u);
    reactor.handle_events(&zero);
    EXPECT_EQ(recorder.datagrams, sent);
}

TEST_F(UdpSocketTest, StoppedInsideABatchTheRestWaitsForStartEvenOnAnotherReactor)
{
    auto s = openSocket(&recorder);
    const std::vector<std::string> sent = numbered(5);
    sendAll(*s, sent);
    // All five fit in one batch, so stopping at the second leaves three undelivered that must be
    // neither lost nor handed over before start().
    recorder.afterInput = [&] {
        if (recorder.datagrams.size() == 2)
            s->stop();
    };
    TimeValue zero;
    reactor.handle_events(&zero);
    ASSERT_EQ(recorder.datagrams.size(), 2u);
    testsupport::runFor(reactor, 0.05);
    EXPECT_EQ(recorder.datagrams.size(), 2u) << "delivered while stopped";

    Reactor other;
    s->set_reactor(&other);
    // start() may only ask for a later pass. A callback from inside it would reach the caller
    // before it expects one.
    ASSERT_TRUE(s->start());
    EXPECT_EQ(recorder.datagrams.size(), 2u) << "delivered inside start()";
    testsupport::runFor(reactor, 0.05);
    EXPECT_EQ(recorder.datagrams.size(), 2u) << "delivered by the reactor the socket left";
    ASSERT_TRUE(runUntil(other, [&] { return recorder.datagrams.size() == sent.size(); }));
    EXPECT_EQ(recorder.datagrams, sent);
    // The other reactor is declared after the socket and so is destroyed first; the socket must
    // leave it before that.
    s->set_reactor(&reactor);
}

TEST_F(UdpSocketTest, DestroyedWhileDeliveringHeldDatagrams)
{
    auto s = openSocket(&recorder);
    sendAll(*s, numbered(5));
    // The first datagram stops the socket, and the second, delivered after start(), destroys it
    // while its own delivery is still running.
    recorder.afterInput = [&] {
        if (recorder.datagrams.size() == 1)
            s->stop();
        else
            s.reset(); // from the next pass that start() asked for
    };
    TimeValue zero;
    reactor.handle_events(&zero);
    ASSERT_EQ(recorder.datagrams.size(), 1u);
    s->start();
    ASSERT_TRUE(runUntil(reactor, [&] { return s == nullptr; }));
    testsupport::runFor(reactor, 0.05);
    // The three datagrams still held go with the socket.
    EXPECT_EQ(recorder.datagrams.size(), 2u);
}

TEST_F(UdpSocketTest, AnOversizedDatagramIsCutToTheReceiveBuffer)
{
    auto s = openSocket(&recorder);
    sendAll(*s, {looptest::pattern(3000), "next"});
    ASSERT_TRUE(runUntil(reactor, [&] { return recorder.datagrams.size() == 2; }));
    // The 1000 bytes beyond the 2000 that fit are dropped. They must not turn up as a datagram of
    // their own, so "next" comes second.
    EXPECT_EQ(recorder.datagrams[0], looptest::pattern(2000));
    EXPECT_EQ(recorder.datagrams[1], "next");
}

TEST_F(UdpSocketTest, AnEmptyDatagramIsDeliveredWithoutAnError)
{
    auto s = openSocket(&recorder);
    // A length of 0 is a valid UDP datagram, not an end of stream as on TCP, and reading must go
    // on after it.
    sendAll(*s, {"", "after"});
    TimeValue zero;
    reactor.handle_events(&zero);
    EXPECT_EQ(recorder.datagrams, (std::vector<std::string>{"", "after"}));
    EXPECT_TRUE(recorder.errors.empty());
}

TEST_F(UdpSocketTest, CallerBufferReceivesTheBytes)
{
    // Ten bytes are sent into eight: the whole buffer is used for data, with no room kept for a
    // terminator. It is declared before the socket so that it outlives it.
    char buffer[8];
    UdpSocket s(&recorder, buffer, sizeof(buffer), 0, "", &reactor);
    s.setLocalAddr(loopback());
    ASSERT_TRUE(s.open(false));
    sendAll(s, {"0123456789"});
    ASSERT_TRUE(runUntil(reactor, [&] { return !recorder.datagrams.empty(); }));
    EXPECT_EQ(recorder.datagrams[0], "01234567");
}

TEST_F(UdpSocketTest, OpenCloseStatesAndTheirLogLines)
{
    testsupport::TraceCapture capture("UDP", "DEBUG");
    auto s = openSocket(&recorder);
    unsigned short port = s->getLocalAddr().hport();
    EXPECT_NE(port, 0);
    EXPECT_TRUE(s->isOpen());
    EXPECT_FALSE(s->open(false));
    EXPECT_TRUE(capture.contains("127.0.0.1:" + std::to_string(port) + ": ERROR: Wrong state"));
    s->close();
    s->close();
    EXPECT_TRUE(capture.contains("Is already closed"));
    EXPECT_FALSE(s->open(false)) << "a closed socket has no descriptor left";
}

TEST_F(UdpSocketTest, SendNeedsARemoteAddressAndAPort)
{
    testsupport::TraceCapture capture("UDP", "DEBUG");
    auto s = openSocket(&recorder);
    EXPECT_FALSE(s->send("x", 1));
    EXPECT_TRUE(capture.contains("Could not send packet. Remote address is not configured"));
    EXPECT_FALSE(s->sendTo("x", 1, "127.0.0.1", 0));
    EXPECT_TRUE(capture.contains("Could not send packet. Illegal port 0"));
    std::string got;
    // Neither refused send may have put anything on the wire.
    EXPECT_FALSE(peer.receive(got, 100));

    s->setRemoteAddrPort(peer.address());
    EXPECT_TRUE(s->send("hello", 5));
    ASSERT_TRUE(peer.receive(got));
    EXPECT_EQ(got, "hello");
    EXPECT_TRUE(s->sendTo("by name", 7, "localhost", peer.address().hport()));
    ASSERT_TRUE(peer.receive(got));
    EXPECT_EQ(got, "by name");
}

TEST_F(UdpSocketTest, RepeatedSendFailuresAreLoggedOnceInAHundred)
{
    testsupport::TraceCapture capture("NONE,UDP", "SEVERE");
    auto s = openSocket(&recorder);
    std::string tooLong(70000, 'x'); // larger than any datagram
    for (int i = 0; i < 300; ++i)
        EXPECT_FALSE(s->sendTo(tooLong.data(), static_cast<int>(tooLong.size()), peer.address()));
    // 300 failures at one line per hundred make 3 lines. The text is matched exactly as it is
    // logged.
    int lines = 0;
    for (const std::string& line : capture.lines())
        lines += line.find("Ignoring 100 next prinouts: ") != std::string::npos;
    EXPECT_EQ(lines, 3);
}

TEST_F(UdpSocketTest, StopHaltsReceptionUntilStart)
{
    auto s = openSocket(&recorder);
    // Stopped before anything is sent, so the datagram waits in the system's receive queue until
    // start().
    EXPECT_TRUE(s->stop());
    sendAll(*s, {"held"});
    testsupport::runFor(reactor, 0.1);
    EXPECT_TRUE(recorder.datagrams.empty());
    EXPECT_TRUE(s->start());
    ASSERT_TRUE(runUntil(reactor, [&] { return recorder.datagrams.size() == 1; }));
}

TEST_F(UdpSocketTest, DestroyedInsideItsOwnCallbackIsFreedAfterThePass)
{
    auto s = openSocket(&recorder);
    sendAll(*s, {"one", "two"});
    recorder.afterInput = [&] { s.reset(); };
    TimeValue zero;
    reactor.handle_events(&zero);
    EXPECT_EQ(recorder.datagrams, std::vector<std::string>{"one"});
    // A further run would show a registration that the destroyed socket had left in the reactor.
    testsupport::runFor(reactor, 0.05);
    EXPECT_EQ(recorder.datagrams.size(), 1u);
}

TEST_F(UdpSocketTest, ClosedInsideItsOwnCallbackIsNotReadAgain)
{
    auto s = openSocket(&recorder);
    sendAll(*s, {"one", "two"});
    // Unlike the test before, the object lives on here, so only its closed state can keep "two"
    // from being delivered.
    recorder.afterInput = [&] { s->close(); };
    TimeValue zero;
    reactor.handle_events(&zero);
    EXPECT_EQ(recorder.datagrams, std::vector<std::string>{"one"});
}

TEST_F(UdpSocketTest, MovesToAnotherReactorWithItsInterest)
{
    auto s = openSocket(&recorder);
    Reactor other;
    // The open socket was already waiting for input, and that interest must move along without a
    // new start().
    ASSERT_TRUE(s->set_reactor(&other));
    sendAll(*s, {"moved"});
    testsupport::runFor(reactor, 0.05);
    EXPECT_TRUE(recorder.datagrams.empty());
    ASSERT_TRUE(runUntil(other, [&] { return recorder.datagrams.size() == 1; }));
    s->set_reactor(&reactor);
}

} // namespace
