#pragma once

// Fakes around the application-sharing session and its connections: a registration that keeps
// every request's handler by media name (answered only while the handler lives), stream tunnels
// the test reports for, a session that writes down what its connections tell it, and plain
// loopback TCP ends playing the softphone's application-sharing endpoint.

#include "media/AppsharingConnectionOwner.h"
#include "media/MediaFakes.h"
#include "media/MediaTunnelProvider.h"
#include "net/InetAddr.h"
#include "support/LoopbackSocket.h"
#include "tunnel/RegResListenerHandler.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace appsharetest {

// Leg requests in words, as the media tests' registration writes them, plus the listener
// registrations; the handlers by media name.
class LegRegistration : public mediatest::HandlerRegistration {
public:
    bool reserveLeg(ReserveLegHandler* handler, std::string remoteUser, MediaTransportType* transport, bool pair,
                    bool multi, std::string callId, std::string mediaName) override
    {
        reserves[mediaName] = handler->handle();
        return HandlerRegistration::reserveLeg(handler, remoteUser, transport, pair, multi, callId, mediaName);
    }
    bool joinLeg(JoinLegHandler* handler, std::string remoteUser, std::string initiator, std::string mediaName,
                 int legId, std::string callId) override
    {
        joins[mediaName] = handler->handle();
        return HandlerRegistration::joinLeg(handler, remoteUser, initiator, mediaName, legId, callId);
    }
    bool regResListener(RegResListenerHandler* handler, std::string callId, std::string remoteUser) override
    {
        listener = handler->handle();
        requests.push_back("regResListener " + callId + " " + remoteUser);
        return true;
    }

    // The answers, each to a handler that still lives; false when it is gone.
    bool reserveOk(const std::string& name, int legId = 5)
    {
        auto* handler = live<ReserveLegHandler>(reserves, name);
        if (handler != nullptr)
            handler->reserveLegOk("me.host", "127.0.0.1", 4444, 4446, legId, 9);
        return handler != nullptr;
    }
    bool reserveFailed(const std::string& name)
    {
        auto* handler = live<ReserveLegHandler>(reserves, name);
        if (handler != nullptr)
            handler->reserveLegFailed("No media leg free");
        return handler != nullptr;
    }
    bool joinOk(const std::string& name)
    {
        auto* handler = live<JoinLegHandler>(joins, name);
        if (handler != nullptr)
            handler->joinLegOk();
        return handler != nullptr;
    }
    bool joinFailed(const std::string& name)
    {
        auto* handler = live<JoinLegHandler>(joins, name);
        if (handler != nullptr)
            handler->joinLegFailed("Unknown leg");
        return handler != nullptr;
    }
    RegResListenerHandler* reservationListener() const
    {
        return listener && *listener != nullptr ? static_cast<RegResListenerHandler*>(*listener) : nullptr;
    }

    std::map<std::string, ResponseHandler::Handle> reserves;
    std::map<std::string, ResponseHandler::Handle> joins;
    ResponseHandler::Handle listener;

private:
    template <class Handler>
    static Handler* live(const std::map<std::string, ResponseHandler::Handle>& handles, const std::string& name)
    {
        auto found = handles.find(name);
        if (found == handles.end() || *found->second == nullptr)
            return nullptr;
        return static_cast<Handler*>(*found->second);
    }
};

// What became of one stream tunnel; outlives the tunnel's user.
struct StreamTunnelRecord {
    std::string created;
    // The listener; the flags are the counts below.
    mediatest::TunnelRecord tunnel;
    int starts = 0;
    int stops = 0;
    bool released = false;
    std::string sent;
};

class FakeStreamTunnel : public mediatest::FakeMediaTunnel {
public:
    explicit FakeStreamTunnel(StreamTunnelRecord& record) : FakeMediaTunnel(record.tunnel), record_(record) {}
    void start() override { ++record_.starts; }
    void stop() override { ++record_.stops; }
    bool sendToConn(const char* data, int length, bool) override
    {
        record_.sent.append(data, static_cast<size_t>(length));
        return true;
    }
    StreamTunnelRecord& record() { return record_; }

private:
    StreamTunnelRecord& record_;
};

// Stream tunnels by name; a datagram tunnel asked for is a fault. The tunnels live as long as
// the provider, as the manager keeps a released one until its next pass.
class StreamTunnels : public MediaTunnelProvider {
public:
    MediaTunnel* createMediaTunnel(const std::string&, MediaTunnelListener*, const std::string&, int, int, int, int,
                                   bool) override
    {
        ADD_FAILURE() << "a datagram tunnel for a stream";
        return nullptr;
    }
    MediaTunnel* createStreamTunnel(const std::string& name, MediaTunnelListener* listener, const std::string& host,
                                    int tcpPort, int legId, int challenge, int bitRate) override
    {
        if (refuse)
            return nullptr;
        auto record = std::make_unique<StreamTunnelRecord>();
        record->tunnel.listener = listener;
        record->created = name + " " + host + ":" + std::to_string(tcpPort) + " leg " + std::to_string(legId) +
                          " challenge " + std::to_string(challenge) + " " + std::to_string(bitRate) + " kbps";
        tunnels.push_back(std::make_unique<FakeStreamTunnel>(*record));
        records[name] = std::move(record);
        return tunnels.back().get();
    }
    void releaseMediaTunnel(MediaTunnel*& tunnel) override
    {
        auto* fake = static_cast<FakeStreamTunnel*>(tunnel);
        fake->close();
        fake->record().released = true;
        tunnel = nullptr;
    }

    StreamTunnelRecord& operator[](const std::string& name) { return *records.at(name); }
    // The tunnel's report, to whoever listens now (nobody once the connection let it go).
    void report(const std::string& name, const std::function<void(MediaTunnelListener&)>& call)
    {
        if (MediaTunnelListener* listener = (*this)[name].tunnel.listener)
            call(*listener);
    }

    bool refuse = false;
    std::map<std::string, std::unique_ptr<StreamTunnelRecord>> records;
    std::vector<std::unique_ptr<FakeStreamTunnel>> tunnels;
};

// The session as its connections see it.
class RecordingConnectionOwner : public AppsharingConnectionOwner, public mediatest::ReportRecorder {
public:
    void connectionOpened(AppsharingConnection*) override { record("opened"); }
    void connectionClosed(AppsharingConnection*, CallEndReason* reason) override
    {
        record("closed " + mediatest::reasonName(reason));
    }
    void connectionSettled(AppsharingConnection*) override { record("settled"); }
};

inline sockaddr_in loopbackAddress(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// One plain loopback TCP end: a client of a listening port, or a listener that takes one
// connection. Never blocks: the engine under test runs on the same thread.
class LocalEnd {
public:
    LocalEnd() = default;
    ~LocalEnd()
    {
        closeConnection();
        if (listening_ >= 0)
            ::close(listening_);
    }
    LocalEnd(const LocalEnd&) = delete;
    LocalEnd& operator=(const LocalEnd&) = delete;

    // A listener; answers its port.
    int listen()
    {
        int port = 0;
        listening_ = testsupport::bindLoopback(SOCK_STREAM, port);
        ::fcntl(listening_, F_SETFL, O_NONBLOCK);
        return port;
    }
    // Takes a waiting connection; false while none waits.
    bool accept()
    {
        if (fd_ < 0)
            fd_ = ::accept4(listening_, nullptr, nullptr, SOCK_NONBLOCK);
        return fd_ >= 0;
    }
    // Connects to a loopback port; the handshake completes without the other side's accept.
    bool connect(unsigned port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in to = loopbackAddress(static_cast<int>(port));
        const bool connected = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
        return connected;
    }
    // Small writes only: what the socket takes at once.
    void write(const std::string& bytes) const { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // What arrived since the last call.
    std::string read()
    {
        std::string got;
        char buffer[65536];
        for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;)
            got.append(buffer, static_cast<size_t>(n));
        return got;
    }
    void closeConnection()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int listening_ = -1;
    int fd_ = -1;
};

} // namespace appsharetest
