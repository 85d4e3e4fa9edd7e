// The test tunnel server's media engine driven with plain loopback sockets: datagram legs with
// several connections, echo, pair and sink, the UDP relay with its STUN address trailer, stream
// legs piped to a local host, and the throttled reader that congests a sender.
#include "net/peer/PeerUtil.h"
#include "tunnel/base/peer/TunnelServerProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using tunnelpeer::TunnelServerProcess;

namespace {

const int RECEIVE_SECONDS = 5;
const int MAX_LEG_CONNECTIONS = 10;
const char RTP_KIND = 0x00;
const char RTCP_KIND = static_cast<char>(0x80);
// The client side of the throttled connection: small, so that its congestion shows quickly.
const int SMALL_SEND_BUFFER = 16384;
// What may sit in the server's receive buffer, its reader and the client's send buffer at once.
const size_t CONGESTION_BOUND = 600 * 1024;

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

std::string bigEndian(uint32_t value, int bytes)
{
    std::string out;
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        out += static_cast<char>((value >> shift) & 0xff);
    return out;
}

// A datagram whose first 4 bytes are its sequence number.
std::string datagram(uint32_t seq, const std::string& body = "payload")
{
    return bigEndian(seq, 4) + body;
}

// A media-tunnel frame: length, kind byte, datagram.
std::string frame(char kind, const std::string& data)
{
    return bigEndian(static_cast<uint32_t>(data.size() + 1), 2) + kind + data;
}

// A STUN Binding request (80 bytes of attributes, as its length field says), then the trailer.
std::string stunWithTrailer(const std::string& trailer)
{
    const std::string attributes(80, 'a');
    return bigEndian(0x0001, 2) + bigEndian(static_cast<uint32_t>(attributes.size()), 2) + bigEndian(0x2112A442, 4) +
           std::string(12, 't') + attributes + trailer;
}

std::string trailerOf(const char* ip, int port)
{
    in_addr address{};
    inet_pton(AF_INET, ip, &address);
    return bigEndian(ntohl(address.s_addr), 4) + bigEndian(static_cast<uint32_t>(port), 2);
}

// A loopback socket with send and receive time limits; closed with the object.
class Socket {
public:
    explicit Socket(int type) : fd_(::socket(AF_INET, type, 0))
    {
        timeval limit{RECEIVE_SECONDS, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // A server that never reads again fails the test instead of blocking it.
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    ~Socket() { closeNow(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }
    void closeNow()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    bool bindLoopback()
    {
        const sockaddr_in address = loopback(0);
        return ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    bool connectTo(int port)
    {
        const sockaddr_in address = loopback(port);
        return ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    int localPort() const
    {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        return ntohs(address.sin_port);
    }
    bool sendAll(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Exactly `count` bytes, or fewer when the peer closed or nothing came in time.
    std::string receive(size_t count)
    {
        std::string out(count, '\0');
        size_t done = 0;
        while (done < count) {
            const ssize_t n = ::recv(fd_, out.data() + done, count - done, 0);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        out.resize(done);
        return out;
    }
    // True when the peer closed (recv gives 0) within the receive time limit.
    bool peerClosed()
    {
        char byte = 0;
        return ::recv(fd_, &byte, 1, 0) == 0;
    }
    bool sendTo(const std::string& bytes, int port)
    {
        const sockaddr_in address = loopback(port);
        return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                        sizeof address) == static_cast<ssize_t>(bytes.size());
    }
    std::string receiveDatagram()
    {
        char buffer[2048];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
    }

private:
    int fd_;
};

// A TCP connection to the media port that sent its hello.
std::unique_ptr<Socket> joinLeg(int mediaPort, const TunnelServerProcess::Leg& leg)
{
    auto socket = std::make_unique<Socket>(SOCK_STREAM);
    EXPECT_TRUE(socket->connectTo(mediaPort));
    EXPECT_TRUE(socket->sendAll(bigEndian(static_cast<uint32_t>(leg.legId), 2) +
                                bigEndian(static_cast<uint32_t>(leg.challenge), 2)));
    return socket;
}

// The next frame from the socket, length field included; shorter when none came.
std::string receiveFrame(Socket& socket)
{
    const std::string head = socket.receive(2);
    if (head.size() < 2)
        return head;
    const size_t length = (static_cast<uint8_t>(head[0]) << 8) | static_cast<uint8_t>(head[1]);
    return head + socket.receive(length);
}

class TunnelServerMediaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        netpeer::ignoreSigpipe();
        TunnelServerProcess::Options o;
        o.realm = "media.test";
        o.method = "REGISTER";
        o.url = "/";
        server = std::make_unique<TunnelServerProcess>(o);
        ASSERT_EQ(server->error(), "");
    }

    TunnelServerProcess::Leg reserve(const std::string& kind, const std::string& callId)
    {
        const TunnelServerProcess::Leg leg = server->reserveLeg(kind, callId, "audio");
        EXPECT_GT(leg.legId, 0) << server->log();
        return leg;
    }

    std::unique_ptr<Socket> join(const TunnelServerProcess::Leg& leg, int index)
    {
        std::unique_ptr<Socket> socket = joinLeg(server->mediaPort(), leg);
        EXPECT_TRUE(server->waitForMediaJoin(leg.legId, index)) << server->log();
        return socket;
    }

    // A UDP socket whose first datagram to the relay port bound it to the next waiting udp leg.
    std::unique_ptr<Socket> bindUdp(const TunnelServerProcess::Leg& leg, bool rtcp)
    {
        auto socket = std::make_unique<Socket>(SOCK_DGRAM);
        EXPECT_TRUE(socket->bindLoopback());
        EXPECT_TRUE(socket->sendTo(datagram(0, "hello"), relayPort(rtcp)));
        EXPECT_TRUE(server->waitForUdpBound(leg.legId, rtcp)) << server->log();
        return socket;
    }

    int relayPort(bool rtcp) const { return server->udpPort() + (rtcp ? 1 : 0); }

    // The statistics line of that leg's connection; a default one when there is none.
    TunnelServerProcess::MediaStat stat(int legId, int connection)
    {
        for (const TunnelServerProcess::MediaStat& s : server->mediaStats())
            if (s.legId == legId && s.connection == connection)
                return s;
        ADD_FAILURE() << "no statistics of leg " << legId << " connection " << connection << "\n" << server->log();
        return {};
    }

    bool waitForFramesIn(int legId, int connection, long frames)
    {
        return netpeer::waitUntil([&] { return stat(legId, connection).framesIn >= frames; }, 10000);
    }

    std::unique_ptr<TunnelServerProcess> server;
};

} // namespace

// Each connection of a leg gets its own frames back, whole and unchanged; both are counted
// separately, in join order.
TEST_F(TunnelServerMediaTest, EchoAnswersEachConnectionOfALegOnItself)
{
    const TunnelServerProcess::Leg leg = reserve("datagram", "call-1");
    EXPECT_EQ(leg.kind, "datagram");
    EXPECT_EQ(leg.callId, "call-1");
    EXPECT_EQ(leg.mediaName, "audio");
    std::unique_ptr<Socket> first = join(leg, 0);
    std::unique_ptr<Socket> second = join(leg, 1);

    const std::string one = frame(RTP_KIND, datagram(1));
    const std::string two = frame(RTCP_KIND, datagram(2, std::string(3000, 'z')));
    ASSERT_TRUE(second->sendAll(two));
    ASSERT_TRUE(first->sendAll(one));
    EXPECT_EQ(receiveFrame(*first), one);
    EXPECT_EQ(receiveFrame(*second), two);

    const TunnelServerProcess::MediaStat s0 = stat(leg.legId, 0);
    EXPECT_EQ(s0.framesIn, 1);
    EXPECT_EQ(s0.bytesIn, static_cast<long>(one.size()));
    EXPECT_EQ(s0.seqSum, 1u);
    EXPECT_EQ(s0.framesOut, 1);
    const TunnelServerProcess::MediaStat s1 = stat(leg.legId, 1);
    EXPECT_EQ(s1.framesIn, 1);
    EXPECT_EQ(s1.bytesIn, static_cast<long>(two.size()));
    EXPECT_EQ(s1.seqSum, 2u);
}

// Ten connections share a leg; the eleventh is refused and closed, and a place that a
// connection left is taken by the next one, numbered on.
TEST_F(TunnelServerMediaTest, ALegTakesTenConnections)
{
    const TunnelServerProcess::Leg leg = reserve("datagram", "call-1");
    std::vector<std::unique_ptr<Socket>> joined;
    for (int i = 0; i < MAX_LEG_CONNECTIONS; ++i)
        joined.push_back(join(leg, i));

    std::unique_ptr<Socket> eleventh = joinLeg(server->mediaPort(), leg);
    EXPECT_TRUE(eleventh->peerClosed());
    EXPECT_EQ(server->events("MEDIA-FULL"), std::vector<std::string>{"MEDIA-FULL " + std::to_string(leg.legId) + " " +
                                                                     std::to_string(leg.challenge)});

    joined[3]->closeNow();
    ASSERT_TRUE(server->waitForMediaLeave(leg.legId, 3)) << server->log();
    std::unique_ptr<Socket> next = join(leg, MAX_LEG_CONNECTIONS);
    const std::string hello = frame(RTP_KIND, datagram(7));
    ASSERT_TRUE(next->sendAll(hello));
    EXPECT_EQ(receiveFrame(*next), hello);
}

// Pair mode forwards a leg's frames to the other leg of the same call and media, round robin
// over its connections; a leg without a partner drops and counts; sink only counts.
TEST_F(TunnelServerMediaTest, PairForwardsToTheOtherLegOfTheCall)
{
    const TunnelServerProcess::Leg caller = reserve("datagram", "call-1");
    const TunnelServerProcess::Leg callee = reserve("datagram", "call-1");
    const TunnelServerProcess::Leg lonely = reserve("datagram", "call-2");
    std::unique_ptr<Socket> callerFirst = join(caller, 0);
    std::unique_ptr<Socket> callerSecond = join(caller, 1);
    std::unique_ptr<Socket> callee0 = join(callee, 0);
    std::unique_ptr<Socket> lonely0 = join(lonely, 0);
    ASSERT_TRUE(server->setMediaMode("pair"));

    std::vector<std::string> sent;
    for (uint32_t seq = 1; seq <= 4; ++seq) {
        sent.push_back(frame(seq % 2 ? RTP_KIND : RTCP_KIND, datagram(seq)));
        ASSERT_TRUE(callee0->sendAll(sent.back()));
    }
    EXPECT_EQ(receiveFrame(*callerFirst), sent[0]);
    EXPECT_EQ(receiveFrame(*callerSecond), sent[1]);
    EXPECT_EQ(receiveFrame(*callerFirst), sent[2]);
    EXPECT_EQ(receiveFrame(*callerSecond), sent[3]);

    const std::string back = frame(RTP_KIND, datagram(9));
    ASSERT_TRUE(callerSecond->sendAll(back));
    EXPECT_EQ(receiveFrame(*callee0), back);

    ASSERT_TRUE(lonely0->sendAll(frame(RTP_KIND, datagram(1))));
    ASSERT_TRUE(waitForFramesIn(lonely.legId, 0, 1));
    EXPECT_EQ(stat(lonely.legId, 0).dropped, 1);

    ASSERT_TRUE(server->setMediaMode("sink"));
    ASSERT_TRUE(callee0->sendAll(frame(RTP_KIND, datagram(5))));
    ASSERT_TRUE(callee0->sendAll(frame(RTP_KIND, datagram(6))));
    ASSERT_TRUE(waitForFramesIn(callee.legId, 0, 6));
    const TunnelServerProcess::MediaStat calleeStat = stat(callee.legId, 0);
    EXPECT_TRUE(calleeStat.ordered);
    EXPECT_EQ(calleeStat.seqSum, 1u + 2 + 3 + 4 + 5 + 6);
    EXPECT_EQ(stat(caller.legId, 0).framesOut, 2);
    EXPECT_EQ(stat(caller.legId, 1).framesOut, 2);
    EXPECT_EQ(stat(caller.legId, 0).dropped + stat(callee.legId, 0).dropped, 0);
}

// Sequence numbers that go back are reported: the check a congestion test relies on.
TEST_F(TunnelServerMediaTest, StatisticsTellFramesOutOfOrder)
{
    ASSERT_TRUE(server->setMediaMode("sink"));
    const TunnelServerProcess::Leg leg = reserve("datagram", "call-1");
    std::unique_ptr<Socket> connection = join(leg, 0);
    for (const uint32_t seq : {1u, 2u, 2u, 3u})
        ASSERT_TRUE(connection->sendAll(frame(RTP_KIND, datagram(seq))));
    ASSERT_TRUE(waitForFramesIn(leg.legId, 0, 4));
    EXPECT_FALSE(stat(leg.legId, 0).ordered);
}

// UDP legs learn their RTP and RTCP sources one after the other; echo sends a datagram back
// unchanged (trailer included); pair sends it to the other leg's source on the same port, with
// a STUN message's trailer naming the sender as the relay saw it.
TEST_F(TunnelServerMediaTest, UdpLegsEchoAndPairWithTheStunTrailer)
{
    const TunnelServerProcess::Leg first = reserve("udp", "call-1");
    const TunnelServerProcess::Leg second = reserve("udp", "call-1");
    EXPECT_EQ(first.kind, "udp");
    std::unique_ptr<Socket> firstRtp = bindUdp(first, false);
    std::unique_ptr<Socket> secondRtp = bindUdp(second, false);
    std::unique_ptr<Socket> firstRtcp = bindUdp(first, true);
    std::unique_ptr<Socket> secondRtcp = bindUdp(second, true);
    // Echo already answered each binding datagram.
    for (Socket* s : {firstRtp.get(), secondRtp.get(), firstRtcp.get(), secondRtcp.get()})
        EXPECT_EQ(s->receiveDatagram(), datagram(0, "hello"));

    const std::string stunOut = stunWithTrailer(trailerOf("192.0.2.7", 3478));
    ASSERT_TRUE(firstRtp->sendTo(stunOut, relayPort(false)));
    EXPECT_EQ(firstRtp->receiveDatagram(), stunOut);

    ASSERT_TRUE(server->setMediaMode("pair"));
    ASSERT_TRUE(firstRtp->sendTo(datagram(1), relayPort(false)));
    EXPECT_EQ(secondRtp->receiveDatagram(), datagram(1));
    ASSERT_TRUE(secondRtcp->sendTo(datagram(2), relayPort(true)));
    EXPECT_EQ(firstRtcp->receiveDatagram(), datagram(2));

    ASSERT_TRUE(secondRtp->sendTo(stunOut, relayPort(false)));
    EXPECT_EQ(firstRtp->receiveDatagram(), stunWithTrailer(trailerOf("127.0.0.1", secondRtp->localPort())));

    const TunnelServerProcess::MediaStat rtp = stat(first.legId, TunnelServerProcess::RTP_PORT);
    EXPECT_EQ(rtp.kind, "udp");
    EXPECT_EQ(rtp.framesIn, 3);
    EXPECT_EQ(stat(first.legId, TunnelServerProcess::RTCP_PORT).framesOut, 2);
}

// A datagram leg and a udp leg of one call pair as well: the frame's kind byte picks the relay
// port, and the relay port picks the kind byte of the frame.
TEST_F(TunnelServerMediaTest, DatagramAndUdpLegsOfOneCallPair)
{
    const TunnelServerProcess::Leg tunnelled = reserve("datagram", "call-1");
    const TunnelServerProcess::Leg relayed = reserve("udp", "call-1");
    std::unique_ptr<Socket> tcp = join(tunnelled, 0);
    std::unique_ptr<Socket> rtp = bindUdp(relayed, false);
    std::unique_ptr<Socket> rtcp = bindUdp(relayed, true);
    EXPECT_EQ(rtp->receiveDatagram(), datagram(0, "hello"));
    EXPECT_EQ(rtcp->receiveDatagram(), datagram(0, "hello"));
    ASSERT_TRUE(server->setMediaMode("pair"));

    ASSERT_TRUE(tcp->sendAll(frame(RTCP_KIND, datagram(1))));
    EXPECT_EQ(rtcp->receiveDatagram(), datagram(1));
    ASSERT_TRUE(tcp->sendAll(frame(RTP_KIND, datagram(2))));
    EXPECT_EQ(rtp->receiveDatagram(), datagram(2));

    ASSERT_TRUE(rtcp->sendTo(datagram(3), relayPort(true)));
    EXPECT_EQ(receiveFrame(*tcp), frame(RTCP_KIND, datagram(3)));
    const std::string stunIn = stunWithTrailer(trailerOf("192.0.2.7", 3478));
    ASSERT_TRUE(rtp->sendTo(stunIn, relayPort(false)));
    EXPECT_EQ(receiveFrame(*tcp), frame(RTP_KIND, stunWithTrailer(trailerOf("127.0.0.1", rtp->localPort()))));
}

// A stream leg's connection is piped to the named host, bytes both ways; the host closing
// closes the media connection. A released leg is still read to the client's end, so what the
// client sent reaches the host, and then both sides close.
TEST_F(TunnelServerMediaTest, StreamLegsPipeToTheirHost)
{
    Socket host(SOCK_STREAM);
    ASSERT_TRUE(host.bindLoopback());
    ASSERT_EQ(::listen(host.fd(), 4), 0);

    for (const bool releaseLeg : {false, true}) {
        SCOPED_TRACE(releaseLeg ? "released" : "host closes");
        const TunnelServerProcess::Leg leg = server->reserveStreamLeg("127.0.0.1", host.localPort());
        ASSERT_EQ(leg.kind, "stream");
        std::unique_ptr<Socket> media = join(leg, 0);
        const int accepted = ::accept(host.fd(), nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        ASSERT_TRUE(media->sendAll(std::string("\x00\x01 raw", 6)));
        char buffer[16] = {};
        ASSERT_EQ(::recv(accepted, buffer, 6, MSG_WAITALL), 6);
        EXPECT_EQ(std::string(buffer, 6), std::string("\x00\x01 raw", 6));
        ASSERT_EQ(::send(accepted, "back", 4, MSG_NOSIGNAL), 4);
        EXPECT_EQ(media->receive(4), "back");

        if (releaseLeg) {
            ASSERT_TRUE(server->releaseLeg(leg.legId));
            ASSERT_TRUE(media->sendAll("tail"));
            ASSERT_EQ(::shutdown(media->fd(), SHUT_WR), 0);
            ASSERT_EQ(::recv(accepted, buffer, 4, MSG_WAITALL), 4);
            EXPECT_EQ(std::string(buffer, 4), "tail");
            EXPECT_EQ(::recv(accepted, buffer, 1, 0), 0);
            ::close(accepted);
        } else {
            ::close(accepted);
        }
        EXPECT_TRUE(media->peerClosed());
        EXPECT_TRUE(server->waitForLine("STREAM-DOWN " + std::to_string(leg.legId))) << server->log();
        const TunnelServerProcess::MediaStat s = stat(leg.legId, 0);
        EXPECT_EQ(s.bytesIn, releaseLeg ? 10 : 6);
        EXPECT_EQ(s.bytesOut, 4);
    }
}

// A stream leg whose host refuses the connection, or names no loopback host (never tried),
// closes the media connection.
TEST_F(TunnelServerMediaTest, StreamLegThatCannotConnectClosesTheConnection)
{
    struct Case {
        std::string host;
        int port;
        std::string reason;
    };
    const std::vector<Case> cases = {{"127.0.0.1", netpeer::freeLoopbackPort(false), "ConnectionRefusedError"},
                                     {"relay.host.invalid", 80, "not-loopback"}};
    for (const Case& c : cases) {
        const TunnelServerProcess::Leg leg = server->reserveStreamLeg(c.host, c.port);
        std::unique_ptr<Socket> media = join(leg, 0);
        EXPECT_TRUE(media->peerClosed()) << c.host;
        const std::string failed = "STREAM-FAILED " + std::to_string(leg.legId) + " " + c.reason;
        EXPECT_TRUE(server->waitForLine(failed)) << server->log();
    }
}

// The first connection of a leg is not read while throttled: its sender's non-blocking send
// soon fails with EAGAIN while the second connection is read as usual; resuming drains every
// queued frame, once and in order.
TEST_F(TunnelServerMediaTest, ThrottledFirstConnectionCongestsItsSenderUntilResumed)
{
    ASSERT_TRUE(server->setMediaMode("sink"));
    ASSERT_TRUE(server->throttleFirstConnection(0));
    const TunnelServerProcess::Leg leg = reserve("datagram", "call-1");
    std::unique_ptr<Socket> slow = std::make_unique<Socket>(SOCK_STREAM);
    ::setsockopt(slow->fd(), SOL_SOCKET, SO_SNDBUF, &SMALL_SEND_BUFFER, sizeof SMALL_SEND_BUFFER);
    ASSERT_TRUE(slow->connectTo(server->mediaPort()));
    ASSERT_TRUE(slow->sendAll(bigEndian(static_cast<uint32_t>(leg.legId), 2) +
                              bigEndian(static_cast<uint32_t>(leg.challenge), 2)));
    ASSERT_TRUE(server->waitForMediaJoin(leg.legId, 0));
    std::unique_ptr<Socket> fast = join(leg, 1);

    ASSERT_EQ(::fcntl(slow->fd(), F_SETFL, ::fcntl(slow->fd(), F_GETFL) | O_NONBLOCK), 0);
    uint32_t frames = 0;
    unsigned long long seqSum = 0;
    size_t queued = 0;
    std::string rest;
    int error = 0;
    while (queued < 2 * CONGESTION_BOUND) {
        const std::string next = frame(RTP_KIND, datagram(++frames, std::string(1000, 'm')));
        const ssize_t n = ::send(slow->fd(), next.data(), next.size(), MSG_NOSIGNAL);
        if (n < 0) {
            error = errno;
            --frames;
            break;
        }
        seqSum += frames;
        queued += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < next.size()) {
            rest = next.substr(static_cast<size_t>(n));
            break;
        }
    }
    EXPECT_TRUE(error == EAGAIN || !rest.empty()) << "sent " << queued << " bytes, errno " << error;
    EXPECT_LT(queued, CONGESTION_BOUND);

    for (uint32_t seq = 1; seq <= 50; ++seq)
        ASSERT_TRUE(fast->sendAll(frame(RTP_KIND, datagram(seq))));
    ASSERT_TRUE(waitForFramesIn(leg.legId, 1, 50));
    EXPECT_LT(stat(leg.legId, 0).framesIn, static_cast<long>(frames));

    ASSERT_TRUE(server->resumeReading());
    ASSERT_EQ(::fcntl(slow->fd(), F_SETFL, ::fcntl(slow->fd(), F_GETFL) & ~O_NONBLOCK), 0);
    ASSERT_TRUE(slow->sendAll(rest));
    ASSERT_TRUE(waitForFramesIn(leg.legId, 0, frames)) << server->log();
    const TunnelServerProcess::MediaStat drained = stat(leg.legId, 0);
    EXPECT_EQ(drained.framesIn, static_cast<long>(frames));
    EXPECT_EQ(drained.bytesIn, static_cast<long>(queued + rest.size()));
    EXPECT_TRUE(drained.ordered);
    EXPECT_EQ(drained.seqSum, seqSum);
}

// A throttled reader reads on at its rate: about 10 KB at 20 KB/s take half a second, not
// less, and arrive whole and in order.
TEST_F(TunnelServerMediaTest, ThrottleAtARateStillReads)
{
    ASSERT_TRUE(server->setMediaMode("sink"));
    ASSERT_TRUE(server->throttleFirstConnection(20000));
    const TunnelServerProcess::Leg leg = reserve("datagram", "call-1");
    std::unique_ptr<Socket> slow = join(leg, 0);
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t seq = 1; seq <= 10; ++seq)
        ASSERT_TRUE(slow->sendAll(frame(RTP_KIND, datagram(seq, std::string(1000, 'r')))));
    ASSERT_TRUE(waitForFramesIn(leg.legId, 0, 10)) << server->log();
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.3);
    EXPECT_TRUE(stat(leg.legId, 0).ordered);
}
