#pragma once

// Fakes around a media session: an owner and a leg-state owner that write down what they are
// told, a registration that keeps its handlers for the test to answer, and media tunnels the
// test reports for.

#include "media/MediaSession.h"
#include "media/MediaSessionOwner.h"
#include "media/MediaSessionStateOwner.h"
#include "media/MediaTunnelProvider.h"
#include "sdk/core/CallEndReason.h"
#include "tunnel/JoinLegHandler.h"
#include "tunnel/MediaTunnel.h"
#include "tunnel/MediaTunnelListener.h"
#include "tunnel/ReleaseLegHandler.h"
#include "tunnel/ReserveLegHandler.h"
#include "tunnel/TunneledUdpSocket.h"
#include "tunnel/UdpSocketFakes.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mediatest {

inline std::string reasonName(CallEndReason* reason)
{
    return reason != nullptr ? reason->name : "null";
}

// What an owner was told, in words, with a hook that runs inside each report.
class ReportRecorder {
public:
    std::vector<std::string> heard;
    // Runs inside each report (the owner closing what reports to it, say).
    std::function<void()> then;

protected:
    void record(std::string text)
    {
        heard.push_back(std::move(text));
        if (then)
            then();
    }
};

// The call: what the session told it, in words.
class RecordingOwner : public MediaSessionOwner, public ReportRecorder {
public:
    std::string sipArrival;

    std::string getCallIdentifier() override { return "call-1"; }
    std::string getRemoteUser() override { return "bob"; }
    std::string getInitiator() override { return "alice"; }
    std::string getSipArrivalAddress() override { return sipArrival; }
    void mediaReserved(const std::string& name) override { record("reserved " + name); }
    void mediaFailed(MediaSession*, CallEndReason* reason) override { record("failed " + reasonName(reason)); }
    void mediaConnected(const std::string& name) override { record("connected " + name); }
    void mediaDisconnected(const std::string& name, CallEndReason* reason) override
    {
        record("disconnected " + name + " " + reasonName(reason));
    }
};

// The session as the leg states see it: every operation in words.
class RecordingStateOwner : public MediaSessionStateOwner {
public:
    void doReserve() override { ops.push_back("doReserve"); }
    bool canJoin() override { return joinAtOnce; }
    void doJoin() override { ops.push_back("doJoin"); }
    void openMedia() override { ops.push_back("openMedia"); }
    void setMediaLegData(const std::string& host, const std::string& address, int tcp, int udp, int leg,
                         int challenge) override
    {
        ops.push_back("setMediaLegData " + host + " " + address + " " + std::to_string(tcp) + " " +
                      std::to_string(udp) + " " + std::to_string(leg) + " " + std::to_string(challenge));
    }
    const std::string& getMediaName() const override { return name; }
    void notifyMediaReserved() override { ops.push_back("notifyMediaReserved"); }
    void mediaFailed(CallEndReason* reason) override { ops.push_back("mediaFailed " + reasonName(reason)); }
    void doRelease(CallEndReason* reason) override { ops.push_back("doRelease " + reasonName(reason)); }
    void closeMediaTunnel() override { ops.push_back("closeMediaTunnel"); }
    void storeCallEndReason(CallEndReason* reason) override
    {
        stored = reason;
        ops.push_back("storeCallEndReason " + reasonName(reason));
    }
    CallEndReason* getStoredCallEndReason() override { return stored; }
    bool tunnelStillConnecting() override { return connecting; }
    void die() override { ops.push_back("die"); }

    std::string name = "audio";
    bool joinAtOnce = true;
    bool connecting = false;
    CallEndReason* stored = nullptr;
    std::vector<std::string> ops;
};

// Keeps the handler of each leg request for the test to answer; the requests in words as the
// tunnel tests' registration writes them.
class HandlerRegistration : public udpsocktest::FakeRegistration {
public:
    bool reserveLeg(ReserveLegHandler* handler, std::string remoteUser, MediaTransportType* transport, bool pair,
                    bool multi, std::string callId, std::string mediaName) override
    {
        reserve = handler;
        return FakeRegistration::reserveLeg(handler, remoteUser, transport, pair, multi, callId, mediaName);
    }
    bool joinLeg(JoinLegHandler* handler, std::string remoteUser, std::string initiator, std::string mediaName,
                 int legId, std::string callId) override
    {
        join = handler;
        return FakeRegistration::joinLeg(handler, remoteUser, initiator, mediaName, legId, callId);
    }
    bool releaseLeg(ReleaseLegHandler* handler, std::string callId, int legId) override
    {
        release = handler;
        return FakeRegistration::releaseLeg(handler, callId, legId);
    }

    ReserveLegHandler* reserve = nullptr;
    JoinLegHandler* join = nullptr;
    ReleaseLegHandler* release = nullptr;
};

// Tunnelled sockets as a call hands them to a session. An open one is owed its reservation's
// answer by the server, which the test gives once the session let the socket go: the socket
// then releases its leg and frees itself with the release's answer.
class OwedTunnelledSockets {
public:
    UdpSocket* make()
    {
        return new TunneledUdpSocket(&relay_, &legs_, "bob", "alice", "audio", "call-1", nullptr, 4000);
    }
    // Blank once the socket freed itself; null when it did not open.
    ResponseHandler::Handle open(UdpSocket* socket) { return socket->open(false) ? legs_.reserve->handle() : nullptr; }
    // The server answers the reservation, then the socket's request that follows; answers that
    // request.
    std::string answerForTheServer()
    {
        legs_.reserve->reserveLegOk("me.host", "127.0.0.1", 443, 40000, 9, 1);
        const std::string request = legs_.requests.back();
        if (legs_.release != nullptr)
            legs_.release->releaseLegOk();
        return request;
    }

private:
    udpsocktest::RelayListener relay_;
    HandlerRegistration legs_;
};

// What became of the fake tunnels of one test; outlives them.
struct TunnelRecord {
    int created = 0;
    int released = 0;
    bool started = false;
    bool stopped = false;
    bool ended = false;
    bool accept = true;
    MediaTunnelListener* listener = nullptr;
    std::vector<std::string> frames;
    // The size of each batch of frames handed over together.
    std::vector<int> batches;
};

class FakeMediaTunnel : public MediaTunnel {
public:
    explicit FakeMediaTunnel(TunnelRecord& record) : record_(record) {}
    bool isConnected() override { return true; }
    void setListener(MediaTunnelListener* listener) override { record_.listener = listener; }
    void start() override { record_.started = true; }
    void stop() override { record_.stopped = true; }
    void close() override { record_.listener = nullptr; }
    void endStream() override { record_.ended = true; }
    int getLocalPort() override { return 0; }
    int getRemotePort() override { return 0; }
    int getSentPackets() override { return 0; }
    int getDroppedPackets() override { return 0; }
    int getSentBytes() override { return 0; }
    int getDroppedBytes() override { return 0; }
    void spawnMultiTcps() override {}
    int getLegId() override { return 7; }
    bool sendToConn(const char* data, int length, bool) override
    {
        if (record_.accept)
            record_.frames.emplace_back(data, static_cast<size_t>(length));
        return record_.accept;
    }
    void sendFramesToConn(MediaFrameRef* frames, int count) override
    {
        record_.batches.push_back(count);
        MediaTunnel::sendFramesToConn(frames, count);
    }

private:
    TunnelRecord& record_;
};

// Hands out fake tunnels; one report to the session of the last one made goes through report().
class FakeTunnelProvider : public MediaTunnelProvider {
public:
    MediaTunnel* createMediaTunnel(const std::string& name, MediaTunnelListener* listener, const std::string& host,
                                   int tcpPort, int legId, int challenge, int bitRate, bool multi) override
    {
        if (refuse)
            return nullptr;
        ++record.created;
        record.listener = listener;
        created = name + " " + host + ":" + std::to_string(tcpPort) + " leg " + std::to_string(legId) + " challenge " +
                  std::to_string(challenge) + " " + std::to_string(bitRate) + " kbps multi " + (multi ? "on" : "off");
        tunnel = std::make_unique<FakeMediaTunnel>(record);
        return tunnel.get();
    }
    void releaseMediaTunnel(MediaTunnel*& released) override
    {
        ++record.released;
        released->close();
        released = nullptr;
    }
    // The tunnel's report, to whoever listens now (nobody once the session withdrew).
    void report(const std::function<void(MediaTunnelListener&)>& call) const
    {
        if (record.listener != nullptr)
            call(*record.listener);
    }

    TunnelRecord record;
    std::string created;
    // The manager has no tunnel to give.
    bool refuse = false;
    // Kept until the test ends, as the manager keeps a released tunnel until its next pass.
    std::unique_ptr<FakeMediaTunnel> tunnel;
};

} // namespace mediatest
