#include "net/NetUtil.h"
#include "sipstack/Connection.h"
#include "sipstack/SipMessage.h"
#include "sipstack/TcpTransport.h"
#include "sipstack/TransportReceiver.h"
#include "sipstack/UdpTransport.h"
#include "util/Reactor.h"

#include "LogCapture.h"
#include "net/LoopbackPeer.h"
#include "support/ReactorLoop.h"

#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

using namespace sipstack;
using looptest::loopback;
using looptest::RawTcpListener;
using looptest::RawUdp;
using testsupport::runFor;
using testsupport::runUntil;

namespace {

const std::string defaultVia = "SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK-t1";

// A MESSAGE with the body, or an OPTIONS without one.
std::string request(const std::string& callId, const std::string& body = "", const std::string& via = defaultVia)
{
    const std::string method = body.empty() ? "OPTIONS" : "MESSAGE";
    std::string text = method + " sip:bob@127.0.0.1 SIP/2.0\r\nVia: " + via +
                       "\r\nMax-Forwards: 70\r\nTo: <sip:bob@127.0.0.1>\r\nFrom: <sip:alice@127.0.0.1>;tag=1\r\n"
                       "Call-ID: " +
                       callId + "\r\nCSeq: 1 " + method + "\r\n";
    if (!body.empty()) {
        text += "Content-Type: text/plain\r\n";
    }
    return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string response(const std::string& callId, const std::string& via = defaultVia)
{
    return "SIP/2.0 200 OK\r\nVia: " + via +
           "\r\nTo: <sip:bob@127.0.0.1>;tag=2\r\nFrom: <sip:alice@127.0.0.1>;tag=1\r\nCall-ID: " + callId +
           "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

// The text with the first `from` replaced.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// An answer to a request of the method.
std::string answer(const std::string& method, int status)
{
    return replaced(replaced(response("answered"), "1 OPTIONS", "1 " + method), "200 OK",
                    std::to_string(status) + " Whatever");
}

// A registrar's 2xx to the user's REGISTER, binding a Contact for an hour.
std::string binding(const std::string& user)
{
    return replaced(replaced(answer("REGISTER", 200), "To: <sip:bob@", "To: <sip:" + user + "@"), "Content-Length",
                    "Contact: <sip:" + user + "@127.0.0.1:5062;transport=tcp>;expires=3600\r\nContent-Length");
}

std::unique_ptr<SipMessage> parsed(const std::string& text)
{
    std::unique_ptr<SipMessage> message = SipMessage::make(text);
    EXPECT_NE(message, nullptr) << text;
    return message;
}

class RecordingReceiver : public TransportReceiver {
public:
    void onMessage(std::unique_ptr<SipMessage> message, const TransportSource& source) override
    {
        messages.push_back(std::move(message));
        sources.push_back(source);
    }
    void onFailure(const TransportFailure& failure) override { failures.push_back(failure); }
    bool connectionInUse(const InetAddr& peer) const override { return inUse.contains(peer); }

    std::vector<std::string> callIds() const
    {
        std::vector<std::string> ids;
        for (const auto& message : messages) {
            ids.push_back(message->callId());
        }
        return ids;
    }

    std::vector<std::unique_ptr<SipMessage>> messages;
    std::vector<TransportSource> sources;
    std::vector<TransportFailure> failures;
    // Peers a transaction still sends to or answers.
    std::set<InetAddr> inUse;
};

// A plain TCP client of the transport, sending each segment in a packet of its own.
class RawClient {
public:
    // From an address of the loopback net other than 127.0.0.1 when one is given.
    explicit RawClient(const InetAddr& to, const InetAddr* from = nullptr) : fd_(socket(AF_INET, SOCK_STREAM, 0))
    {
        if ((from != nullptr && bind(fd_, from->saddr(), InetAddr::s_addr_size()) != 0) ||
            ::connect(fd_, to.saddr(), InetAddr::s_addr_size()) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        looptest::setNonBlocking(fd_);
        int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    ~RawClient()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    InetAddr address() const { return looptest::localAddressOf(fd_); }
    bool send(const std::string& bytes)
    {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Reads what came; false once the transport has closed the connection.
    bool open(std::string& received) { return looptest::drain(fd_, received); }

private:
    int fd_;
};

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override { previousPipe_ = signal(SIGPIPE, SIG_IGN); }
    void TearDown() override
    {
        udp.reset();
        tcp.reset();
        runFor(reactor, 0.03); // lets deferred releases finish
        signal(SIGPIPE, previousPipe_);
    }

    void bindUdp(const InetAddr& local = loopback()) { udp = std::make_unique<UdpTransport>(reactor, receiver, local); }
    void bindTcp(const InetAddr& local = loopback()) { tcp = std::make_unique<TcpTransport>(reactor, receiver, local); }
    // UDP then TCP on the same port, as the stack binds them. A port free for UDP may be taken
    // for TCP by another program: another port is tried then.
    void bindBoth()
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            bindUdp();
            try {
                bindTcp(udp->localAddress());
                return;
            } catch (const Transport::Exception&) {
                udp.reset();
            }
        }
        FAIL() << "no port free for both UDP and TCP";
    }
    // Waits until the transport has accepted the client and reads from it.
    void acceptFrom(const RawClient& client)
    {
        ASSERT_TRUE(runUntil(reactor, [&] { return tcp->connectionManager().findConnection(client.address()); }));
        runFor(reactor, 0.02); // the first pass after the accept may not read yet
    }
    // A transport timing idleness by the test's clock.
    void bindTcpOnSteppedClock(TcpLimits limits)
    {
        tcp = std::make_unique<TcpTransport>(reactor, receiver, loopback(), limits, [this] { return now; });
    }
    // A client from the host (127.0.0.x), accepted at the clock's time.
    std::unique_ptr<RawClient> acceptedClient(unsigned host)
    {
        const InetAddr from(0, 0x7f000000u + host);
        auto client = std::make_unique<RawClient>(tcp->localAddress(), &from);
        EXPECT_TRUE(client->connected());
        EXPECT_TRUE(runUntil(reactor, [&] { return tcp->connectionManager().findConnection(client->address()); }));
        return client;
    }
    // The answer goes out on the client's connection, as a proxy answers its phone.
    void answerOn(const RawClient& client, const std::string& answerText)
    {
        tcp->send(*parsed(answerText), client.address());
    }
    // One reactor pass, so that bytes sent before are read apart from those sent after.
    void pass()
    {
        TimeValue slice(0, 5000);
        reactor.handle_events(&slice);
    }

    Reactor reactor;
    RecordingReceiver receiver;
    std::unique_ptr<UdpTransport> udp;
    std::unique_ptr<TcpTransport> tcp;
    sighandler_t previousPipe_ = SIG_DFL;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

TEST_F(TransportTest, UdpCarriesRequestsInAndResponsesAndKeepAlivesOut)
{
    bindUdp();
    ASSERT_NE(udp->port(), 0);
    EXPECT_EQ(udp->localAddress().get_host_addr(), "127.0.0.1");
    EXPECT_EQ(udp->type(), TransportType::UDP);
    RawUdp phone;

    ASSERT_TRUE(phone.sendTo(udp->localAddress(), request("udp-1")));
    ASSERT_TRUE(runUntil(reactor, [&] { return receiver.messages.size() == 1; }));
    EXPECT_EQ(receiver.messages[0]->callId(), "udp-1");
    EXPECT_TRUE(receiver.messages[0]->isExternal());
    EXPECT_EQ(receiver.sources[0].type, TransportType::UDP);
    EXPECT_EQ(receiver.sources[0].address, phone.address());
    EXPECT_EQ(receiver.sources[0].transport, udp.get());

    const std::unique_ptr<SipMessage> answer = parsed(response("udp-1"));
    udp->send(*answer, receiver.sources[0].address);
    std::string datagram;
    ASSERT_TRUE(phone.receive(datagram));
    EXPECT_EQ(datagram, answer->encode());

    EXPECT_TRUE(udp->sendKeepAlive(phone.address()));
    ASSERT_TRUE(phone.receive(datagram));
    EXPECT_EQ(datagram, "\r\n\r\n");
    runFor(reactor, 0.02);
    EXPECT_TRUE(receiver.failures.empty());
}

// A burst of requests while the stack thread is busy waits in the socket: the buffer is as large
// as the system allows up to the transport's own size (Linux reports twice what it grants).
TEST_F(TransportTest, UdpAsksForALargeReceiveBuffer)
{
    bindUdp();
    std::ifstream limitFile("/proc/sys/net/core/rmem_max");
    long systemLimit = 0;
    ASSERT_TRUE(limitFile >> systemLimit);
    const long granted = std::min<long>(UdpTransport::RECEIVE_BUFFER_BYTES, systemLimit);
    EXPECT_EQ(udp->receiveBufferBytes(), 2 * granted);
}

TEST_F(TransportTest, UdpDropsWhatIsNoSipMessageAndKeepsReading)
{
    stacktest::LogCapture capture(LogLevel::Warning);
    bindUdp();
    RawUdp phone;
    struct Case {
        std::string name;
        std::string datagram;
        std::string logged; // empty: dropped without a line
    };
    const std::vector<Case> cases{
        {"keep-alive", "\r\n\r\n", ""},
        {"not SIP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "Dropping datagram: no SIP start line"},
        {"binary", std::string("\x16\x03\x01\x00\n\x01", 6), "Dropping datagram: no SIP start line"},
        {"no end of head", "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\nVia: " + defaultVia,
         "Dropping datagram: no empty line after the headers"},
        {"body cut short", replaced(request("short", "hello"), "\r\n\r\nhello", "\r\n\r\nhe"),
         "Dropping datagram: Content-Length 5 beyond the datagram"},
        {"bad Content-Length", replaced(request("bad"), "Length: 0", "Length: x"),
         "Dropping datagram: bad Content-Length: x"},
        {"unreadable status", "SIP/2.0 99 Odd\r\nContent-Length: 0\r\n\r\n", "Dropping datagram: not a SIP message"},
    };
    for (const Case& c : cases) {
        capture.clear();
        receiver.messages.clear();
        ASSERT_TRUE(phone.sendTo(udp->localAddress(), c.datagram));
        ASSERT_TRUE(phone.sendTo(udp->localAddress(), request("good")));
        ASSERT_TRUE(runUntil(reactor, [&] { return !receiver.messages.empty(); })) << c.name;
        runFor(reactor, 0.02);
        EXPECT_EQ(receiver.callIds(), std::vector<std::string>{"good"}) << c.name;
        if (c.logged.empty()) {
            EXPECT_EQ(capture.count("Dropping"), 0) << c.name;
        } else {
            EXPECT_TRUE(capture.contains(c.logged)) << c.name << ": " << ::testing::PrintToString(capture.lines());
        }
    }
}

TEST_F(TransportTest, UdpTakesAMessageWithoutContentLengthAndIgnoresBytesAfterTheBody)
{
    bindUdp();
    RawUdp phone;
    const std::string noLength = replaced(request("no-length", "hi"), "Content-Length: 2\r\n", "");
    ASSERT_TRUE(phone.sendTo(udp->localAddress(), noLength));
    ASSERT_TRUE(phone.sendTo(udp->localAddress(), request("trailing", "hi") + "junk"));
    ASSERT_TRUE(runUntil(reactor, [&] { return receiver.messages.size() == 2; }));
    EXPECT_EQ(receiver.messages[0]->body(), "hi");
    EXPECT_EQ(receiver.messages[1]->body(), "hi");
}

struct FramingCase {
    std::string name;
    std::vector<std::string> segments;
    std::vector<std::string> callIds; // delivered, in order
    bool closed;
    std::string logged; // the line the close writes
};

std::vector<std::string> split(const std::string& text, std::size_t piece)
{
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        pieces.push_back(text.substr(at, piece));
    }
    return pieces;
}

// The message in two segments, cut `offset` bytes into the empty line after its head.
std::vector<std::string> atEmptyLine(const std::string& message, std::size_t offset)
{
    const std::size_t cut = message.find("\r\n\r\n") + offset;
    return {message.substr(0, cut), message.substr(cut)};
}

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

TEST_F(TransportTest, TcpFramesMessagesByContentLengthAndClosesOnBadInput)
{
    stacktest::LogCapture capture(LogLevel::Warning);
    bindTcp();
    const std::string withBody = request("body", "hello, world\r\n\r\nstill the body");
    const std::string oversizedHead = request("big").substr(0, 60) + "X-Pad: " + std::string(70000, 'p');
    const std::string announcesTooMuch = replaced(request("big"), "Length: 0", "Length: 70000");
    const std::vector<FramingCase> cases{
        {"several in one segment", {request("a") + request("b", "xyz") + request("c")}, {"a", "b", "c"}, false, ""},
        {"one split over many", split(request("split", "some body"), 7), {"split"}, false, ""},
        {"body split from head and inside",
         {withBody.substr(0, 200), withBody.substr(200, 5), withBody.substr(205)},
         {"body"},
         false,
         ""},
        {"empty line split after its first CR", atEmptyLine(withBody, 1), {"body"}, false, ""},
        {"empty line split in its middle", atEmptyLine(withBody, 2), {"body"}, false, ""},
        {"empty line split before its last LF", atEmptyLine(withBody, 3), {"body"}, false, ""},
        {"keep-alives before and between",
         {"\r\n\r\n", request("k1") + "\r\n\r\n", "\r\n", request("k2") + "\r\n"},
         {"k1", "k2"},
         false,
         ""},
        {"next message starts in the same segment",
         joined(split(request("p1") + request("p2").substr(0, 30), 50), {request("p2").substr(30)}),
         {"p1", "p2"},
         false,
         ""},
        {"head over the bound", split(oversizedHead, 4000), {}, true, "message longer than 65536 bytes"},
        {"announced body over the bound", {announcesTooMuch}, {}, true, "message longer than 65536 bytes"},
        {"missing Content-Length",
         {replaced(request("m"), "Content-Length: 0\r\n", "")},
         {},
         true,
         "no Content-Length"},
        {"bad Content-Length", {replaced(request("m"), "Length: 0", "Length: -1")}, {}, true, "bad Content-Length: -1"},
        {"two Content-Lengths",
         {replaced(request("m"), "Content-Length", "l: 0\r\nContent-Length")},
         {},
         true,
         "more than one Content-Length"},
        {"HTTP", {"GET / HTTP/1.1\r\nHost: x\r\n\r\n"}, {}, true, "no SIP start line"},
        {"binary garbage", {std::string("\x16\x03\x01\x02\x00\x01\xfc\n\x03\x03", 10)}, {}, true, "no SIP start line"},
        {"a good message, then garbage", {request("ok") + "HELLO\r\n"}, {"ok"}, true, "no SIP start line"},
        {"framed but no SIP", {"SIP/2.0 99 Odd\r\nContent-Length: 0\r\n\r\n"}, {}, true, "not a SIP message"},
    };
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        receiver.messages.clear();
        RawClient phone(tcp->localAddress());
        ASSERT_TRUE(phone.connected());
        acceptFrom(phone);
        for (const std::string& segment : c.segments) {
            EXPECT_TRUE(phone.send(segment) || c.closed); // a closed connection may refuse the rest
            pass();
        }
        std::string received;
        if (c.closed) {
            EXPECT_TRUE(runUntil(reactor, [&] { return !phone.open(received); }));
            EXPECT_TRUE(capture.contains(c.logged)) << ::testing::PrintToString(capture.lines());
            EXPECT_TRUE(runUntil(reactor, [&] { return tcp->connectionManager().size() == 0; }));
        } else {
            runUntil(reactor, [&] { return receiver.messages.size() >= c.callIds.size(); });
            runFor(reactor, 0.02);
            EXPECT_TRUE(phone.open(received));
            EXPECT_EQ(tcp->connectionManager().size(), 1u);
        }
        EXPECT_EQ(receiver.callIds(), c.callIds);
        EXPECT_EQ(received, "");
    }
    EXPECT_EQ(receiver.failures.size(), 0u);
}

TEST_F(TransportTest, TcpKeepsTheBodyAsSent)
{
    bindTcp();
    const std::string body = "line one\r\n\r\nline two\r\nContent-Length: 3\r\n";
    RawClient phone(tcp->localAddress());
    acceptFrom(phone);
    for (const std::string& segment : split(request("b", body), 13)) {
        ASSERT_TRUE(phone.send(segment));
        pass();
    }
    ASSERT_TRUE(runUntil(reactor, [&] { return receiver.messages.size() == 1; }));
    EXPECT_EQ(receiver.messages[0]->body(), body);
}

struct ViaCase {
    std::string name;
    std::string topVia; // %PORT% is the sender's port
    std::string expected;
};

std::string withPort(std::string text, unsigned short port)
{
    const std::string marker = "%PORT%";
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
        text.replace(at, marker.size(), std::to_string(port));
    }
    return text;
}

const std::vector<ViaCase> viaCases{
    {"sent-by is the source", "SIP/2.0/UDP 127.0.0.1:%PORT%;branch=z9hG4bK-v",
     "SIP/2.0/UDP 127.0.0.1:%PORT%;branch=z9hG4bK-v"},
    {"sent-by is another address", "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-v",
     "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-v;received=127.0.0.1"},
    {"sent-by is a name", "SIP/2.0/UDP pc33.example.com;branch=z9hG4bK-v",
     "SIP/2.0/UDP pc33.example.com;branch=z9hG4bK-v;received=127.0.0.1"},
    {"empty rport, sent-by is the source", "SIP/2.0/UDP 127.0.0.1:5060;rport;branch=z9hG4bK-v",
     "SIP/2.0/UDP 127.0.0.1:5060;rport=%PORT%;branch=z9hG4bK-v;received=127.0.0.1"},
    {"empty rport, sent-by elsewhere", "SIP/2.0/UDP 10.0.0.7:5060;branch=z9hG4bK-v;rport",
     "SIP/2.0/UDP 10.0.0.7:5060;branch=z9hG4bK-v;rport=%PORT%;received=127.0.0.1"},
    {"rport with a value is the sender's", "SIP/2.0/UDP 10.0.0.7:5060;branch=z9hG4bK-v;rport=5070",
     "SIP/2.0/UDP 10.0.0.7:5060;branch=z9hG4bK-v;rport=5070;received=127.0.0.1"},
    {"a received of the sender's own is dropped", "SIP/2.0/UDP 127.0.0.1:%PORT%;branch=z9hG4bK-v;received=10.9.9.9",
     "SIP/2.0/UDP 127.0.0.1:%PORT%;branch=z9hG4bK-v"},
    {"a received of the sender's own is replaced", "SIP/2.0/UDP 10.0.0.7;received=10.9.9.9;branch=z9hG4bK-v",
     "SIP/2.0/UDP 10.0.0.7;received=127.0.0.1;branch=z9hG4bK-v"},
};

TEST_F(TransportTest, RequestsNameTheirSourceInTheTopViaOnly)
{
    bindUdp();
    RawUdp phone;
    const std::string lowerVia = "SIP/2.0/UDP 10.1.1.1:5060;branch=z9hG4bK-lower;rport";
    for (const ViaCase& c : viaCases) {
        SCOPED_TRACE(c.name);
        receiver.messages.clear();
        const unsigned short port = phone.address().hport();
        ASSERT_TRUE(
            phone.sendTo(udp->localAddress(), request("v", "", withPort(c.topVia, port) + "\r\nVia: " + lowerVia)));
        ASSERT_TRUE(runUntil(reactor, [&] { return receiver.messages.size() == 1; }));
        const std::vector<Via> vias = receiver.messages[0]->vias();
        ASSERT_EQ(vias.size(), 2u);
        EXPECT_EQ(vias[0].toString(), withPort(c.expected, port));
        EXPECT_EQ(vias[1].toString(), lowerVia);
    }
}

TEST_F(TransportTest, ResponsesKeepTheirVia)
{
    bindUdp();
    RawUdp server;
    const std::string via = "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-r;rport";
    ASSERT_TRUE(server.sendTo(udp->localAddress(), response("r", via)));
    ASSERT_TRUE(runUntil(reactor, [&] { return receiver.messages.size() == 1; }));
    EXPECT_EQ(receiver.messages[0]->topVia().toString(), via);
}

TEST_F(TransportTest, TcpRequestsNameTheConnectionsPeerAndItsAnswerGoesBackOnIt)
{
    bindTcp();
    RawClient phone(tcp->localAddress());
    ASSERT_TRUE(phone.send(request("t", "", "SIP/2.0/TCP 192.0.2.1:5060;rport;branch=z9hG4bK-t")));
    ASSERT_TRUE(runUntil(reactor, [&] { return receiver.messages.size() == 1; }));
    const TransportSource& source = receiver.sources[0];
    EXPECT_EQ(source.type, TransportType::TCP);
    EXPECT_EQ(source.transport, tcp.get());
    EXPECT_EQ(source.address, phone.address());
    const Via top = receiver.messages[0]->topVia();
    EXPECT_EQ(top.param("received"), "127.0.0.1");
    EXPECT_EQ(top.param("rport"), std::to_string(phone.address().hport()));

    ASSERT_NE(tcp->connectionManager().findConnection(source.address), nullptr);
    const std::unique_ptr<SipMessage> answer = parsed(response("t"));
    tcp->send(*answer,
              InetAddr(static_cast<unsigned short>(std::stoi(top.param("rport"))), top.param("received").c_str()));
    std::string received;
    EXPECT_TRUE(runUntil(reactor, [&] { return phone.open(received) && received.size() >= answer->encode().size(); }));
    EXPECT_EQ(received, answer->encode());
    EXPECT_EQ(tcp->connectionManager().size(), 1u);
}

// Answers every request from inside onMessage, through the transport it came in on.
class AnsweringReceiver : public RecordingReceiver {
public:
    void onMessage(std::unique_ptr<SipMessage> message, const TransportSource& source) override
    {
        const std::unique_ptr<SipMessage> answer = SipMessage::make(response(message->callId()));
        source.transport->send(*answer, source.address);
        RecordingReceiver::onMessage(std::move(message), source);
    }
};

TEST_F(TransportTest, AReceiverMayAnswerFromInsideOnMessageWhileASegmentIsStillBeingRead)
{
    AnsweringReceiver answering;
    tcp = std::make_unique<TcpTransport>(reactor, answering, loopback());
    RawClient phone(tcp->localAddress());
    ASSERT_TRUE(phone.send(request("a1") + request("a2") + request("a3")));
    std::string received;
    const std::string expected =
        parsed(response("a1"))->encode() + parsed(response("a2"))->encode() + parsed(response("a3"))->encode();
    EXPECT_TRUE(runUntil(reactor, [&] { return phone.open(received) && received.size() >= expected.size(); }));
    EXPECT_EQ(received, expected);
    EXPECT_EQ(answering.callIds(), (std::vector<std::string>{"a1", "a2", "a3"}));
}

TEST_F(TransportTest, BindingAPortInUseThrowsTheSystemsText)
{
    const std::string inUse = std::generic_category().message(EADDRINUSE);
    ASSERT_NO_FATAL_FAILURE(bindBoth());
    EXPECT_EQ(tcp->port(), udp->port());

    RecordingReceiver other;
    stacktest::LogCapture stackLines(LogLevel::Bogus);
    for (TransportType type : {TransportType::UDP, TransportType::TCP}) {
        SCOPED_TRACE(transportName(type));
        try {
            if (type == TransportType::UDP) {
                UdpTransport second(reactor, other, udp->localAddress());
            } else {
                TcpTransport second(reactor, other, tcp->localAddress());
            }
            ADD_FAILURE() << "bound a port in use";
        } catch (const Transport::Exception& e) {
            EXPECT_NE(e.getMessage().find(inUse), std::string::npos) << e.getMessage();
            EXPECT_NE(e.getMessage().find(udp->localAddress().get_host_addr_port()), std::string::npos)
                << e.getMessage();
        }
    }
}

TEST_F(TransportTest, ARefusedConnectIsReportedFromALaterPass)
{
    bindTcp();
    InetAddr closed;
    {
        RawTcpListener gone;
        closed = gone.address();
    }
    const std::unique_ptr<SipMessage> options = parsed(request("refused"));
    tcp->send(*options, closed);
    EXPECT_TRUE(receiver.failures.empty()); // never from inside the send
    ASSERT_TRUE(runUntil(reactor, [&] { return receiver.failures.size() == 1; }));
    const TransportFailure& failure = receiver.failures[0];
    EXPECT_EQ(failure.type, TransportType::TCP);
    EXPECT_EQ(failure.destination, closed);
    EXPECT_EQ(failure.transactionId, options->getTransactionId());
    EXPECT_EQ(failure.method, OPTIONS);
    EXPECT_NE(failure.reason.find("Could not connect to " + closed.get_host_addr_port()), std::string::npos)
        << failure.reason;
    EXPECT_EQ(tcp->connectionManager().findConnection(closed), nullptr);
    runFor(reactor, 0.02);
    EXPECT_EQ(receiver.failures.size(), 1u);
}

TEST_F(TransportTest, MessagesOverTheBoundAreNotSent)
{
    ASSERT_NO_FATAL_FAILURE(bindBoth());
    RawUdp peer;
    const std::unique_ptr<SipMessage> big = parsed(request("big", std::string(Transport::MAX_MESSAGE_SIZE, 'b')));
    for (Transport* transport : std::vector<Transport*>{udp.get(), tcp.get()}) {
        SCOPED_TRACE(transportName(transport->type()));
        receiver.failures.clear();
        transport->send(*big, peer.address());
        EXPECT_TRUE(receiver.failures.empty());
        ASSERT_TRUE(runUntil(reactor, [&] { return receiver.failures.size() == 1; }));
        EXPECT_EQ(receiver.failures[0].method, MESSAGE);
        EXPECT_NE(receiver.failures[0].reason.find("Not sending a message of"), std::string::npos);
    }
    std::string datagram;
    EXPECT_FALSE(peer.receive(datagram, 50));
    EXPECT_EQ(tcp->connectionManager().size(), 0u);
}

// A response whose Via a stranger wrote can name the stack's own address: sent there, it would
// come back and be sent again for ever.
TEST_F(TransportTest, NothingIsSentToTheTransportsOwnAddressAndTheDropIsLoggedOnce)
{
    ASSERT_NO_FATAL_FAILURE(bindBoth());
    stacktest::LogCapture capture(LogLevel::Warning);
    const std::unique_ptr<SipMessage> looping = parsed(response("loop"));
    const std::unique_ptr<SipMessage> options = parsed(request("self"));
    for (Transport* transport : std::vector<Transport*>{udp.get(), tcp.get()}) {
        SCOPED_TRACE(transportName(transport->type()));
        receiver.failures.clear();
        capture.clear();
        transport->send(*looping, transport->localAddress());
        transport->send(*looping, transport->localAddress());
        transport->send(*options, transport->localAddress());
        ASSERT_TRUE(runUntil(reactor, [&] { return receiver.failures.size() == 3; }));
        EXPECT_EQ(receiver.failures[2].transactionId, options->getTransactionId());
        EXPECT_EQ(receiver.failures[2].reason, "own listening address");
        runFor(reactor, 0.05);
        EXPECT_TRUE(receiver.messages.empty()) << receiver.messages[0]->brief();
        EXPECT_EQ(capture.count("own address " + transport->localAddress().get_host_addr_port()), 1);
    }
    EXPECT_EQ(tcp->connectionManager().size(), 0u);

    // Another port of this host is no loop.
    RawUdp peer;
    udp->send(*looping, peer.address());
    std::string datagram;
    EXPECT_TRUE(peer.receive(datagram));
}

// A transport with a local address of the test's choosing and no socket, recording what gets past
// the own-address guard.
class UnboundTransport : public Transport {
public:
    UnboundTransport(Reactor& reactor, TransportReceiver& receiver, const InetAddr& local)
        : Transport(TransportType::UDP, reactor, receiver)
    {
        setLocalAddress(local);
    }
    bool sendKeepAlive(const InetAddr&) override { return false; }
    std::vector<InetAddr> sent;

private:
    void sendBytes(TransportOutgoing, const InetAddr& destination) override { sent.push_back(destination); }
};

// Bound to one address (a local address configured), only that address on its port is the
// transport itself: a registrar on the same port of another address is reached. Bound to every
// address, its port on all of 127/8, on 0.0.0.0 and on the host's own addresses is itself.
TEST_F(TransportTest, TheOwnAddressIsTheBoundOneOrOnAnyAddressEveryAddressOfTheHost)
{
    constexpr unsigned short port = 5060;
    const auto at = [](const std::string& host, unsigned short onPort) { return InetAddr(onPort, host.c_str()); };
    struct Case {
        const char* local;
        std::string destination;
        unsigned short port;
        bool own;
    };
    std::vector<Case> cases = {
        {"127.0.0.1", "127.0.0.1", port, true},
        {"127.0.0.1", "127.0.0.2", port, false},
        {"127.0.0.1", "0.0.0.0", port, false},
        {"127.0.0.1", "192.0.2.1", port, false},
        {"192.0.2.7", "192.0.2.7", port, true},
        {"192.0.2.7", "127.0.0.1", port, false}, // a registrar on loopback beside an engine on the LAN
        {"0.0.0.0", "127.0.0.1", port, true},
        {"0.0.0.0", "127.0.0.2", port, true},
        {"0.0.0.0", "127.1.2.3", port, true},
        {"0.0.0.0", "127.255.255.254", port, true},
        {"0.0.0.0", "0.0.0.0", port, true},
        {"0.0.0.0", "127.0.0.2", port + 1, false},
        {"0.0.0.0", "128.0.0.1", port, false},
        {"0.0.0.0", "192.0.2.1", port, false},
    };
    for (const std::string& own : NetUtil::getIPAddresses()) {
        cases.push_back({"0.0.0.0", own, port, true});
    }
    const std::unique_ptr<SipMessage> options = parsed(request("own"));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.local) + " to " + c.destination + ":" + std::to_string(c.port));
        UnboundTransport transport(reactor, receiver, at(c.local, port));
        transport.send(*options, at(c.destination, c.port));
        EXPECT_EQ(transport.sent.empty(), c.own);
    }
}

// The same over real sockets: bound to 127.0.0.1, both transports reach 127.0.0.2 on their port.
TEST_F(TransportTest, BoundToOneAddressItReachesAnotherAddressOnItsPort)
{
    ASSERT_NO_FATAL_FAILURE(bindBoth());
    InetAddr beside = udp->localAddress();
    beside.naddr(htonl(0x7f000002u));
    const int datagrams = socket(AF_INET, SOCK_DGRAM, 0);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(bind(datagrams, beside.saddr(), InetAddr::s_addr_size()), 0) << std::strerror(errno);
    ASSERT_EQ(bind(listener, beside.saddr(), InetAddr::s_addr_size()), 0) << std::strerror(errno);
    ASSERT_EQ(listen(listener, 1), 0);

    const std::unique_ptr<SipMessage> options = parsed(request("beside"));
    udp->send(*options, beside);
    tcp->send(*options, beside);
    runFor(reactor, 0.02);
    ASSERT_TRUE(looptest::readable(datagrams, 2000));
    char buffer[4096];
    EXPECT_EQ(recv(datagrams, buffer, sizeof buffer, 0), static_cast<ssize_t>(options->encode().size()));
    std::string received;
    ASSERT_TRUE(looptest::readable(listener, 2000));
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    looptest::setNonBlocking(accepted);
    EXPECT_TRUE(runUntil(reactor, [&] {
        looptest::drain(accepted, received);
        return received.size() >= options->encode().size();
    }));
    EXPECT_EQ(received, options->encode());
    EXPECT_TRUE(receiver.failures.empty());
    close(accepted);
    close(listener);
    close(datagrams);
}

TEST_F(TransportTest, AConnectionOpenedForASendIsFoundAndReusedUntilItCloses)
{
    bindTcp();
    RawTcpListener server;
    const InetAddr to = server.address();
    EXPECT_EQ(tcp->connectionManager().findConnection(to), nullptr);
    EXPECT_FALSE(tcp->sendKeepAlive(to)); // never opens a connection

    const std::unique_ptr<SipMessage> first = parsed(request("first"));
    const std::unique_ptr<SipMessage> second = parsed(request("second", "body"));
    tcp->send(*first, to);
    tcp->send(*second, to); // waits for the connect with the first
    Connection* connection = tcp->connectionManager().findConnection(to);
    ASSERT_NE(connection, nullptr);
    EXPECT_FALSE(connection->isOpen());
    EXPECT_FALSE(tcp->sendKeepAlive(to)); // nor on one still connecting
    EXPECT_EQ(tcp->connectionManager().findConnection("127.0.0.1", to.hport()), connection);
    EXPECT_EQ(tcp->connectionManager().findConnection("localhost", to.hport()), nullptr);

    const int fd = server.accept();
    ASSERT_GE(fd, 0);
    std::string received;
    const std::string expected = first->encode() + second->encode() + "\r\n\r\n";
    ASSERT_TRUE(runUntil(reactor, [&] { return connection->isOpen(); }));
    EXPECT_TRUE(tcp->sendKeepAlive(to));
    EXPECT_TRUE(runUntil(reactor, [&] {
        looptest::drain(fd, received);
        return received.size() >= expected.size();
    }));
    EXPECT_EQ(received, expected);
    EXPECT_EQ(server.accept(50), -1); // one connection for all three

    close(fd);
    ASSERT_TRUE(runUntil(reactor, [&] { return tcp->connectionManager().findConnection(to) == nullptr; }));
    EXPECT_FALSE(tcp->sendKeepAlive(to));
    EXPECT_TRUE(receiver.failures.empty());
}

// Softphones share their host with every local process: a connection is kept by its traffic only
// once it carried a registration or a dialog, any other goes at the idle limit after it opened.
TEST_F(TransportTest, OnlyAConnectionThatCarriedARegistrationOrDialogIsKeptByItsTraffic)
{
    const std::string keepAlive = "\r\n\r\n";
    struct Case {
        const char* name;
        std::string answerOut; // answered to the client first
        std::string answerIn;  // or answered by the client first
        std::string steady;    // then sent by the client every step
        bool ourKeepAlives;    // and a keep-alive of the transport's own every step
        bool kept;
    };
    const std::vector<Case> cases = {
        {"nothing carried, keep-alives", "", "", keepAlive, false, false},
        {"nothing carried, whole requests", "", "", request("steady"), false, false},
        {"nothing carried, keep-alives sent to it", "", "", "", true, false},
        {"2xx to a REGISTER answered, keep-alives", binding("reg"), "", keepAlive, false, true},
        {"2xx to a REGISTER of a user bound again after, keep-alives", binding("moved"), "", keepAlive, false, false},
        {"2xx to a REGISTER of that user binding it here, keep-alives", binding("moved"), "", keepAlive, false, true},
        {"2xx to a REGISTER binding no Contact, keep-alives", answer("REGISTER", 200), "", keepAlive, false, false},
        {"2xx to a REGISTER of a user unbound after, keep-alives", binding("gone"), "", keepAlive, false, false},
        {"2xx to a REGISTER unbinding that user, keep-alives", replaced(binding("gone"), "expires=3600", "expires=0"),
         "", keepAlive, false, false},
        {"2xx to a SUBSCRIBE answered, whole requests", answer("SUBSCRIBE", 202), "", request("steady"), false, true},
        // Answers a stranger writes into a connection it opened grant nothing.
        {"2xx to an INVITE heard, keep-alives", "", answer("INVITE", 200), keepAlive, false, false},
        {"2xx to a REGISTER heard, keep-alives sent to it", "", binding("heard"), "", true, false},
        {"2xx to a REGISTER answered, then silent", binding("silent"), "", "", false, false},
        {"401 to a REGISTER answered, keep-alives", answer("REGISTER", 401), "", keepAlive, false, false},
        {"180 to an INVITE answered, keep-alives", answer("INVITE", 180), "", keepAlive, false, false},
        {"2xx to an OPTIONS answered, keep-alives", answer("OPTIONS", 200), "", keepAlive, false, false},
    };
    const auto idle = std::chrono::milliseconds(900);
    bindTcpOnSteppedClock(TcpLimits{TcpLimits::MAX_CONNECTIONS, idle});
    std::vector<std::unique_ptr<RawClient>> clients;
    std::size_t heard = 0;
    for (const Case& c : cases) {
        clients.push_back(acceptedClient(1));
        if (!c.answerOut.empty()) {
            answerOn(*clients.back(), c.answerOut);
        }
        if (!c.answerIn.empty()) {
            ASSERT_TRUE(clients.back()->send(c.answerIn));
            ++heard;
        }
    }
    ASSERT_TRUE(runUntil(reactor, [&] { return receiver.messages.size() == heard; }));

    // Well past the limit in steps of a third of it: a connection kept by its traffic is never
    // idle for more than two of them, even when a step's bytes are read only after the next.
    for (int step = 0; step < 5; ++step) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (!cases[i].steady.empty()) {
                clients[i]->send(cases[i].steady);
            }
            if (cases[i].ourKeepAlives) {
                (void)tcp->sendKeepAlive(clients[i]->address());
            }
        }
        runFor(reactor, 0.05);
        now += idle / 3;
    }
    std::string received;
    const auto closed = [&](std::size_t i) { return !clients[i]->open(received); };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (!cases[i].kept) {
            EXPECT_TRUE(runUntil(reactor, [&] { return closed(i); }));
        }
    }
    runFor(reactor, 0.5); // two sweeps or more
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(closed(i), !cases[i].kept) << cases[i].name;
    }
}

// At a cap a connection that carries no binding or dialog and is not held makes room for a new
// one: first those that never brought a whole request, then those no transaction uses, then those
// a transaction still uses (a stranger's open request shields nothing), idle longest first within
// each. One account registered again through another connection binds that one only. A new
// connection is refused only when none is spare.
TEST_F(TransportTest, AtItsCapTheConnectionsThatNeverBroughtARequestMakeRoomFirst)
{
    bindTcpOnSteppedClock(TcpLimits{8, std::chrono::hours(1)});
    ASSERT_EQ(TcpLimits({8}).maxConnectionsPerHost(), 2u);
    // Two from each of 127.0.0.2 to .5, opened a second apart, those that send a request sending
    // it at once: the cap is reached, and idleness alone would close them in the order they opened.
    // held[3] and held[6] register the same account, held[6] last.
    const std::set<std::size_t> requesting = {1, 3, 5, 6};
    std::vector<std::unique_ptr<RawClient>> held;
    for (std::size_t i = 0; i < 8; ++i) {
        held.push_back(acceptedClient(2 + static_cast<unsigned>(i) / 2));
        if (requesting.contains(i)) {
            ASSERT_TRUE(held[i]->send(request("r" + std::to_string(i))));
            ASSERT_TRUE(runUntil(reactor, [&] { return receiver.messages.size() == 1; }));
            receiver.messages.clear();
        }
        if (i == 3 || i == 6) {
            answerOn(*held[i], binding("carol"));
        }
        now += std::chrono::seconds(1);
    }
    answerOn(*held[0], binding("alice"));
    tcp->hold(held[2]->address());
    receiver.inUse.insert(held[1]->address()); // a stranger's request waits for its answer
    const std::vector<std::size_t> closingOrder = {4, 7, 3, 5, 1};

    std::vector<std::unique_ptr<RawClient>> arriving;
    std::string received;
    const std::vector<unsigned> arrivingHosts = {1, 6, 7, 1, 6}; // none beyond its share
    for (std::size_t k = 0; k < closingOrder.size(); ++k) {
        SCOPED_TRACE(closingOrder[k]);
        arriving.push_back(acceptedClient(arrivingHosts[k]));
        answerOn(*arriving.back(), answer("INVITE", 200)); // a dialog: never spare
        EXPECT_TRUE(runUntil(reactor, [&] { return !held[closingOrder[k]]->open(received); }));
        EXPECT_EQ(tcp->connectionManager().acceptedCount(), 8u);
        now += std::chrono::seconds(1);
    }
    runFor(reactor, 0.02);
    const InetAddr eighth(0, 0x7f000008u);
    RawClient refused(tcp->localAddress(), &eighth);
    ASSERT_TRUE(refused.connected());
    EXPECT_TRUE(runUntil(reactor, [&] { return !refused.open(received); }));
    for (std::size_t kept : {0, 2, 6}) {
        EXPECT_TRUE(held[kept]->open(received)) << kept;
    }
    for (const auto& client : arriving) {
        EXPECT_TRUE(client->open(received));
    }
}

// A host at its share makes room among its own connections, never another host's.
TEST_F(TransportTest, AHostAtItsShareMakesRoomAmongItsOwnConnections)
{
    bindTcpOnSteppedClock(TcpLimits{8, std::chrono::hours(1)});
    const std::unique_ptr<RawClient> otherHost = acceptedClient(2); // idle longest of all
    now += std::chrono::seconds(1);
    const std::unique_ptr<RawClient> phone = acceptedClient(1);
    answerOn(*phone, binding("alice"));
    now += std::chrono::seconds(1);
    std::unique_ptr<RawClient> stranger = acceptedClient(1);
    now += std::chrono::seconds(1);

    std::string received;
    for (int round = 0; round < 2; ++round) {
        std::unique_ptr<RawClient> next = acceptedClient(1);
        EXPECT_TRUE(runUntil(reactor, [&] { return !stranger->open(received); }));
        stranger = std::move(next);
        now += std::chrono::seconds(1);
    }
    answerOn(*stranger, answer("INVITE", 200));
    runFor(reactor, 0.02);
    RawClient refused(tcp->localAddress());
    ASSERT_TRUE(refused.connected());
    EXPECT_TRUE(runUntil(reactor, [&] { return !refused.open(received); }));
    EXPECT_TRUE(phone->open(received) && stranger->open(received) && otherHost->open(received));
    EXPECT_EQ(tcp->connectionManager().acceptedCount(), 3u);
}

// A listener on 127.0.0.x that never accepts: connections to it complete and stay.
std::unique_ptr<RawTcpListener> listenerOn(unsigned host)
{
    return std::make_unique<RawTcpListener>(8, 0, InetAddr(0, 0x7f000000u + host));
}

// Connections the transport opens count in its caps as accepted ones do, and make room alike: at
// the cap on all connections or at a host's share, a new connection, accepted or opened, takes
// the place of the spare one idle longest, opened or accepted (accepted ones here brought a
// request, so that idleness alone orders them).
TEST_F(TransportTest, ConnectionsItOpensCountInTheCapAndInTheirHostsShare)
{
    bindTcpOnSteppedClock(TcpLimits{8, std::chrono::hours(1)});
    const ConnectionManager& connections = tcp->connectionManager();
    std::vector<std::unique_ptr<RawTcpListener>> servers;
    const auto openTo = [&](unsigned host) {
        servers.push_back(listenerOn(host));
        tcp->send(*parsed(request("opened")), servers.back()->address());
        now += std::chrono::seconds(1);
    };
    const auto stillOpen = [&](std::size_t server) {
        return connections.findConnection(servers[server]->address()) != nullptr;
    };
    // An accepted one that brought a request ranks with the opened ones, by idleness alone.
    const auto acceptedWithRequest = [&](unsigned host) {
        std::unique_ptr<RawClient> client = acceptedClient(host);
        EXPECT_TRUE(client->send(request("brought")));
        EXPECT_TRUE(runUntil(reactor, [&] { return receiver.messages.size() == 1; }));
        receiver.messages.clear();
        return client;
    };
    // Eight, a second apart: one opened, one accepted, six opened.
    openTo(2);
    const std::unique_ptr<RawClient> accepted = acceptedWithRequest(6);
    now += std::chrono::seconds(1);
    for (unsigned host : {2u, 3u, 3u, 4u, 4u, 5u}) {
        openTo(host);
    }
    ASSERT_EQ(connections.size(), 8u);

    // At the cap an accepted one takes the place of the opened one idle longest,
    const std::unique_ptr<RawClient> arriving = acceptedWithRequest(7);
    EXPECT_FALSE(stillOpen(0));
    EXPECT_EQ(connections.size(), 8u);
    now += std::chrono::seconds(1);
    // an opened one that of the accepted one idle longest,
    openTo(8);
    std::string received;
    EXPECT_TRUE(runUntil(reactor, [&] { return !accepted->open(received); }));
    EXPECT_EQ(connections.size(), 8u);
    // and at 127.0.0.3's share an opened one that of the host's idle longest, not 127.0.0.2's.
    openTo(3);
    EXPECT_FALSE(stillOpen(2));
    EXPECT_TRUE(stillOpen(1) && stillOpen(3) && stillOpen(8));
    EXPECT_EQ(connections.countWithHost(servers[3]->address()), 2u);
    EXPECT_EQ(connections.size(), 8u);
    EXPECT_TRUE(arriving->open(received));
}

// A message that needs a new connection when none is spare is dropped before a socket is made and
// reported failed; the drops at each cap are logged once per thousand, with the count.
TEST_F(TransportTest, AMessageThatFindsNoRoomForItsConnectionIsDroppedWithALinePerBound)
{
    stacktest::LogCapture capture(LogLevel::Warning);
    bindTcpOnSteppedClock(TcpLimits{4, std::chrono::hours(1)}); // one per host
    std::vector<std::unique_ptr<RawTcpListener>> servers;
    for (unsigned host = 2; host <= 5; ++host) {
        servers.push_back(listenerOn(host));
        // Each the binding of a user of its own: none spare.
        tcp->send(*parsed(binding("user" + std::to_string(host))), servers.back()->address());
    }
    const std::unique_ptr<RawTcpListener> newHost = listenerOn(6);  // meets the cap on all
    const std::unique_ptr<RawTcpListener> sameHost = listenerOn(2); // meets its host's share
    const std::unique_ptr<SipMessage> timedOut = parsed(answer("OPTIONS", 408));
    for (int i = 0; i < 1001; ++i) {
        tcp->send(*timedOut, newHost->address());
    }
    tcp->send(*timedOut, sameHost->address());
    ASSERT_TRUE(runUntil(reactor, [&] { return receiver.failures.size() == 1002; }));

    const TransportFailure& first = receiver.failures.front();
    EXPECT_EQ(first.destination, newHost->address());
    EXPECT_EQ(first.method, OPTIONS);
    EXPECT_EQ(first.reason, "No room for a connection to " + newHost->address().get_host_addr_port() +
                                ": 4 connections open, none of them spare");
    EXPECT_EQ(receiver.failures.back().reason, "No room for a connection to " +
                                                   sameHost->address().get_host_addr_port() +
                                                   ": 1 connections open with 127.0.0.2, none of them spare");
    EXPECT_EQ(capture.count("Dropping 408 answer to OPTIONS: No room for a connection to "), 3);
    EXPECT_EQ(capture.count("(1 dropped at this bound so far)"), 2);
    EXPECT_EQ(capture.count("(1001 dropped at this bound so far)"), 1);
    EXPECT_EQ(tcp->connectionManager().size(), 4u);
    EXPECT_EQ(newHost->accept(50), -1);
    EXPECT_EQ(sameHost->accept(50), -1);
}

// Bytes that never make a whole message do not keep a connection, even one that carried a
// registration: a peer trickling them is closed by the incomplete-message limit or by the idle
// one, whichever comes first, while one sending whole messages at the same pace stays.
TEST_F(TransportTest, TrickledBytesDoNotKeepAConnectionOpen)
{
    struct Case {
        const char* name;
        std::string head; // sent at once
        char trickled;    // then one byte a step
    };
    const std::string whole = request("whole");
    const std::vector<Case> cases = {
        {"a start line a byte at a time", "", 'O'},
        {"a header trickled after whole messages", whole + whole + "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\nX-Pad: ", 'a'},
        {"lone line ends", "", '\r'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tcp = std::make_unique<TcpTransport>(
            reactor, receiver, loopback(),
            TcpLimits{8, std::chrono::milliseconds(400), std::chrono::milliseconds(200)});
        const InetAddr other(0, 0x7f000002u);
        RawClient talking(tcp->localAddress());
        RawClient trickling(tcp->localAddress(), &other);
        ASSERT_TRUE(talking.connected() && trickling.connected());
        // Both carry a registration, so that whole messages keep a connection.
        for (const RawClient* client : {&talking, &trickling}) {
            ASSERT_NO_FATAL_FAILURE(acceptFrom(*client));
            answerOn(*client, binding(client == &talking ? "alice" : "carol"));
        }
        ASSERT_TRUE(c.head.empty() || trickling.send(c.head));
        std::string received;
        bool closed = false;
        // A byte every fifth of the incomplete-message limit, far more often than the idle one.
        int steps = 0;
        for (; steps < 60 && !closed; ++steps) {
            ASSERT_TRUE(talking.send(whole));
            trickling.send(std::string(1, c.trickled));
            runFor(reactor, 0.04);
            closed = !trickling.open(received);
        }
        EXPECT_TRUE(closed) << "still open after " << steps << " bytes";
        EXPECT_TRUE(talking.open(received));
        tcp.reset();
        runFor(reactor, 0.02);
    }
}

// The incomplete-message limit runs from the message's first byte: each byte read after it leaves
// the clock alone, so a peer trickling one is closed by that limit long before the idle one.
TEST_F(TransportTest, TrickledBytesDoNotRestartTheIncompleteMessageClock)
{
    const TcpLimits limits{8, std::chrono::seconds(60), std::chrono::milliseconds(150)};
    tcp = std::make_unique<TcpTransport>(reactor, receiver, loopback(), limits);
    RawClient trickling(tcp->localAddress());
    ASSERT_TRUE(trickling.connected());
    acceptFrom(trickling);
    const std::string text = request("trickled");
    std::string received;
    bool closed = false;
    // A byte every fifth of the limit, each read apart, never the message's last.
    std::size_t sent = 0;
    for (; sent < 100 && !closed; ++sent) {
        trickling.send(text.substr(sent, 1));
        runFor(reactor, 0.03);
        closed = !trickling.open(received);
    }
    EXPECT_TRUE(closed) << "still open after " << sent << " bytes";
    EXPECT_TRUE(receiver.messages.empty());
}

TEST_F(TransportTest, MessagesWaitBehindACongestedConnectionAndGoOutWholeInOrder)
{
    bindTcp();
    RawTcpListener server(8, 4096);
    std::string expected;
    // As many as the connection's output bound holds.
    for (int i = 0; i < 8; ++i) {
        const std::unique_ptr<SipMessage> message =
            parsed(request("c" + std::to_string(i), std::string(30000, static_cast<char>('a' + i))));
        tcp->send(*message, server.address());
        expected += message->encode();
    }
    const int fd = server.accept();
    ASSERT_GE(fd, 0);
    std::string received;
    EXPECT_TRUE(runUntil(reactor, [&] {
        looptest::drain(fd, received);
        return received.size() >= expected.size();
    }));
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    EXPECT_TRUE(receiver.failures.empty());
    close(fd);
}

TEST_F(TransportTest, MessagesNotWrittenWhenTheConnectionIsLostAreReportedOnce)
{
    bindTcp();
    RawTcpListener server(8, 4096);
    std::vector<std::string> transactionIds;
    for (int i = 0; i < 8; ++i) {
        const std::unique_ptr<SipMessage> message =
            parsed(request("lost" + std::to_string(i), std::string(30000, 'l'),
                           "SIP/2.0/TCP 127.0.0.1;branch=z9hG4bK-l" + std::to_string(i)));
        tcp->send(*message, server.address());
        transactionIds.push_back(message->getTransactionId());
    }
    const int fd = server.accept();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(runUntil(reactor, [&] { return tcp->connectionManager().findConnection(server.address())->isOpen(); }));
    looptest::resetAndClose(fd);
    ASSERT_TRUE(runUntil(reactor, [&] { return tcp->connectionManager().size() == 0; }));
    runFor(reactor, 0.02);
    // The last ones at least never left; each is reported once, in the order sent.
    ASSERT_FALSE(receiver.failures.empty());
    const std::size_t firstFailed = transactionIds.size() - receiver.failures.size();
    for (std::size_t i = 0; i < receiver.failures.size(); ++i) {
        EXPECT_EQ(receiver.failures[i].transactionId, transactionIds[firstFailed + i]);
        EXPECT_EQ(receiver.failures[i].method, MESSAGE);
        EXPECT_NE(receiver.failures[i].reason.find("lost"), std::string::npos) << receiver.failures[i].reason;
    }
}

TEST_F(TransportTest, DeletingTransportsFreesTheirConnectionsAndWithdrawsReports)
{
    ASSERT_NO_FATAL_FAILURE(bindBoth());
    RawTcpListener server;
    RawClient phone(tcp->localAddress());
    const std::unique_ptr<SipMessage> options = parsed(request("d"));
    tcp->send(*options, server.address());
    const int fd = server.accept();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(runUntil(reactor, [&] { return tcp->connectionManager().size() == 2; }));
    InetAddr closed;
    {
        RawTcpListener gone;
        closed = gone.address();
    }
    tcp->send(*options, closed);
    udp->send(*parsed(request("x", std::string(Transport::MAX_MESSAGE_SIZE, 'x'))), closed);

    tcp.reset();
    udp.reset();
    std::string received;
    EXPECT_TRUE(runUntil(reactor, [&] { return !phone.open(received); }));
    EXPECT_TRUE(runUntil(reactor, [&] { return !looptest::drain(fd, received); }));
    runFor(reactor, 0.05);
    EXPECT_TRUE(receiver.failures.empty());
    close(fd);
}

// The descriptors this process holds.
int openDescriptors()
{
    int count = 0;
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ignored);
         it != std::filesystem::directory_iterator(); it.increment(ignored)) {
        ++count;
    }
    return count;
}

// The peer's end has been closed or reset, seen without reading what waits on it.
bool hungUp(int fd)
{
    pollfd wait{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&wait, 1, 0) == 1 && (wait.revents & (POLLHUP | POLLERR)) != 0;
}

// Messages of 30,000 bytes, from the first number on, each naming its number.
void sendLarge(TcpTransport& tcp, const InetAddr& to, int first, int count, std::string* sent = nullptr)
{
    for (int i = first; i < first + count; ++i) {
        const std::unique_ptr<SipMessage> message =
            parsed(request("large" + std::to_string(i), std::string(30000, static_cast<char>('a' + i % 26))));
        tcp.send(*message, to);
        if (sent != nullptr) {
            *sent += message->encode();
        }
    }
}

// Output a peer leaves unread is bounded per connection: past the bound the connection is
// closed with one line naming the peer, and what was not written is reported. A peer that reads
// takes any amount.
TEST_F(TransportTest, OutputAPeerLeavesUnreadPastTheBoundClosesItsConnection)
{
    EXPECT_EQ(Connection::MAX_QUEUED_OUTPUT, 256u * 1024) << "the README's bound";
    bindTcp();
    stacktest::LogCapture capture(LogLevel::Warning);
    RawTcpListener reading(8, 4096);
    RawTcpListener silent(8, 4096);
    sendLarge(*tcp, silent.address(), 0, 1);
    const int silentFd = silent.accept();
    ASSERT_GE(silentFd, 0);
    ASSERT_TRUE(runUntil(reactor, [&] { return tcp->connectionManager().findConnection(silent.address())->isOpen(); }));

    std::string expected;
    sendLarge(*tcp, reading.address(), 0, 1, &expected);
    const int readingFd = reading.accept();
    ASSERT_GE(readingFd, 0);
    std::string received;
    // The silent peer's connection goes once the bound is met; nothing more is sent to it, as
    // another send would open a new connection.
    const int rounds = 3 * static_cast<int>(Connection::MAX_QUEUED_OUTPUT / 30000);
    for (int i = 1; i < rounds; ++i) {
        if (tcp->connectionManager().findConnection(silent.address()) != nullptr) {
            sendLarge(*tcp, silent.address(), i, 1);
        }
        ASSERT_TRUE(runUntil(reactor, [&] {
            looptest::drain(readingFd, received);
            return received.size() >= expected.size();
        }));
        sendLarge(*tcp, reading.address(), i, 1, &expected);
        // Small ones the socket takes at once, as many bytes in all as the large ones.
        for (int small = 0; small < 30; ++small) {
            const std::unique_ptr<SipMessage> message =
                parsed(request("small" + std::to_string(small), std::string(800, 's')));
            tcp->send(*message, reading.address());
            expected += message->encode();
        }
    }
    EXPECT_TRUE(runUntil(reactor, [&] {
        looptest::drain(readingFd, received);
        return received.size() >= expected.size();
    }));
    EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes";
    EXPECT_NE(tcp->connectionManager().findConnection(reading.address()), nullptr);

    EXPECT_EQ(tcp->connectionManager().findConnection(silent.address()), nullptr);
    EXPECT_TRUE(hungUp(silentFd));
    const std::vector<std::string> lines = capture.lines();
    const auto closing = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(silent.address().get_host_addr_port() + ": Closing connection") != std::string::npos;
    });
    ASSERT_NE(closing, lines.end()) << testing::PrintToString(lines);
    EXPECT_NE(closing->find("over " + std::to_string(Connection::MAX_QUEUED_OUTPUT)), std::string::npos) << *closing;
    EXPECT_EQ(capture.count(": Closing connection"), 1) << testing::PrintToString(lines);
    ASSERT_FALSE(receiver.failures.empty());
    for (const TransportFailure& failure : receiver.failures) {
        EXPECT_NE(failure.reason.find("unread"), std::string::npos) << failure.reason;
    }
    close(readingFd);
    close(silentFd);
}

// A connection whose peer has stopped reading gives its socket back as soon as the engine ends
// it, dropping what the peer did not take: a purge would last as long as the peer does not read,
// beyond the bounds on connections and past the stop of the reactor.
TEST_F(TransportTest, AConnectionEndedWhileItsPeerReadsNothingGivesItsSocketBackAtOnce)
{
    struct Case {
        const char* name;
        std::function<void(const InetAddr&, int peerFd)> end;
        int socketsGone; // the connection's, and the listener's when the transport goes
    };
    const std::vector<Case> cases = {
        {"a line that is no SIP",
         [](const InetAddr&, int peerFd) { EXPECT_EQ(::send(peerFd, "HELLO\r\n\r\n", 9, MSG_NOSIGNAL), 9); }, 1},
        {"output past the bound",
         [this](const InetAddr& peer, int) {
             sendLarge(*tcp, peer, 4, static_cast<int>(Connection::MAX_QUEUED_OUTPUT / 30000));
         },
         1},
        {"the transport deleted, as the stack stops", [this](const InetAddr&, int) { tcp.reset(); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bindTcp();
        RawTcpListener peer(8, 4096);
        sendLarge(*tcp, peer.address(), 0, 4); // far more than the socket buffers take
        const int peerFd = peer.accept();
        ASSERT_GE(peerFd, 0);
        ASSERT_TRUE(
            runUntil(reactor, [&] { return tcp->connectionManager().findConnection(peer.address())->isOpen(); }));
        runFor(reactor, 0.1); // until the socket takes no more
        const int open = openDescriptors();

        c.end(peer.address(), peerFd);
        EXPECT_TRUE(runUntil(
            reactor, [&] { return openDescriptors() == open - c.socketsGone; }, 2))
            << openDescriptors() << " descriptors open, " << open << " before";
        EXPECT_TRUE(hungUp(peerFd));
        EXPECT_TRUE(tcp == nullptr || tcp->connectionManager().size() == 0);
        close(peerFd);
        tcp.reset();
        runFor(reactor, 0.02);
    }
}

// A message whose bytes come in two reads is no incomplete message once it is whole: its
// connection outlives the incomplete-message limit, while one left with half a message is closed
// by that limit long before the idle one.
TEST_F(TransportTest, AMessageInTwoReadsClearsTheIncompleteMessageClock)
{
    const TcpLimits limits{8, std::chrono::seconds(60), std::chrono::milliseconds(150)};
    tcp = std::make_unique<TcpTransport>(reactor, receiver, loopback(), limits);
    const InetAddr other(0, 0x7f000002u);
    RawClient whole(tcp->localAddress());
    RawClient half(tcp->localAddress(), &other);
    ASSERT_TRUE(whole.connected() && half.connected());
    acceptFrom(whole);
    acceptFrom(half);
    const std::string invite = replaced(request("parts", std::string(600, 'v')), "MESSAGE", "INVITE");
    const std::size_t cut = invite.size() / 2;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(whole.send(invite.substr(0, cut)) && half.send(invite.substr(0, cut)));
    runFor(reactor, 0.05);
    ASSERT_TRUE(whole.send(invite.substr(cut)));
    ASSERT_TRUE(runUntil(reactor, [&] { return receiver.messages.size() == 1; }));

    std::string received;
    EXPECT_TRUE(runUntil(
        reactor, [&] { return !half.open(received); }, 3))
        << "half a message kept its connection";
    EXPECT_GE(std::chrono::steady_clock::now() - start, limits.messageTimeout);
    runFor(reactor, 4 * 0.15);
    EXPECT_TRUE(whole.open(received)) << "a whole message in two reads counted as incomplete";
    EXPECT_NE(tcp->connectionManager().findConnection(whole.address()), nullptr);
}

// The bounds a connection meets by default, and the sweep that makes each hold within a quarter of
// itself whichever is the shorter.
// A peer that ends its sending direction after its request still gets the answers it is owed:
// the connection closes once they are written and no transaction uses it, at once when none does,
// and at the limit when the answer never comes. One that ends inside a message is closed at once.
TEST_F(TransportTest, APeerThatEndsItsInputAfterItsRequestStillGetsItsAnswer)
{
    struct Case {
        const char* name;
        std::string sent;
        bool inUse;        // a transaction waits for the answer
        bool answered;     // which comes after the end of input
        bool closedAtOnce; // nothing owed
    };
    const std::vector<Case> cases = {
        {"answered after the end", request("owed"), true, true, false},
        {"owed nothing", request("owed"), false, false, true},
        {"never answered", request("owed"), true, false, false},
        {"ended inside a message", request("owed").substr(0, 40), false, false, true},
    };
    const auto limit = std::chrono::seconds(1);
    bindTcpOnSteppedClock(TcpLimits{8, std::chrono::hours(1), std::chrono::seconds(30), limit});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        receiver.messages.clear();
        RawClient client(tcp->localAddress());
        ASSERT_TRUE(client.connected());
        acceptFrom(client);
        if (c.inUse) {
            receiver.inUse.insert(client.address());
        }
        ASSERT_TRUE(client.send(c.sent));
        ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
        std::string received;
        if (c.closedAtOnce) {
            EXPECT_TRUE(runUntil(reactor, [&] { return !client.open(received); }));
            EXPECT_EQ(received, "");
            continue;
        }
        ASSERT_TRUE(runUntil(reactor, [&] { return receiver.messages.size() == 1; }));
        runFor(reactor, 0.2); // several looks at the half-closed connection
        EXPECT_TRUE(client.open(received));
        if (c.answered) {
            answerOn(client, response("owed"));
            receiver.inUse.erase(client.address());
            EXPECT_TRUE(runUntil(reactor, [&] { return !client.open(received); }));
            EXPECT_EQ(received.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << received;
            EXPECT_NE(received.find("Call-ID: owed\r\n"), std::string::npos) << received;
        } else {
            now += limit;
            EXPECT_TRUE(runUntil(reactor, [&] { return !client.open(received); }));
            receiver.inUse.erase(client.address());
        }
        EXPECT_TRUE(runUntil(reactor, [&] { return tcp->connectionManager().size() == 0; }));
    }
}

TEST_F(TransportTest, TcpLimitsAndTheirSweep)
{
    const TcpLimits defaults;
    EXPECT_EQ(defaults.messageTimeout, std::chrono::seconds(30));
    EXPECT_EQ(defaults.idleTimeout, std::chrono::minutes(2));
    EXPECT_EQ(defaults.halfClosedTimeout, std::chrono::seconds(5));
    EXPECT_EQ(defaults.halfClosedPeriod(), std::chrono::milliseconds(100));
    struct Case {
        TcpLimits limits;
        std::chrono::milliseconds sweep;
    };
    const std::vector<Case> cases = {
        {defaults, std::chrono::milliseconds(7500)},
        {TcpLimits{8, std::chrono::seconds(60), std::chrono::milliseconds(200)}, std::chrono::milliseconds(50)},
        {TcpLimits{8, std::chrono::milliseconds(400), std::chrono::seconds(30)}, std::chrono::milliseconds(100)},
        {TcpLimits{8, std::chrono::milliseconds(2), std::chrono::milliseconds(2)}, std::chrono::milliseconds(1)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.limits.sweepPeriod(), c.sweep)
            << c.limits.idleTimeout.count() << " ms idle, " << c.limits.messageTimeout.count() << " ms incomplete";
    }
}

} // namespace
