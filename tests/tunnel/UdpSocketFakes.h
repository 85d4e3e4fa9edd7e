/*
 * Stands in for what surrounds a UDP socket that goes through a tunnel or relay. Requests for legs
 * become lines of text, accepted frames land in a TunnelLog, and what the socket tells its
 * listeners is kept in order of arrival. The test plays the far end itself, through the listener
 * that the socket gave the tunnel. Two builders at the end make datagrams that look like STUN and
 * RTP.
 */
#pragma once

// Fakes around a tunnelled or relayed socket: a registration that records the leg requests, a
// media tunnel that records frames, and recorders of what the socket tells its listeners.

#include "net/UdpListener.h"
#include "sdk/core/MediaTransportType.h"
#include "tunnel/JoinLegHandler.h"
#include "tunnel/MediaTunnel.h"
#include "tunnel/Registration.h"
#include "tunnel/ReleaseLegHandler.h"
#include "tunnel/ReserveLegHandler.h"
#include "tunnel/TunneledUdpSocketListener.h"

#include <functional>
#include <string>
#include <vector>

namespace udpsocktest {

// Records every request in words; the handlers stay for the test to answer.
class FakeRegistration : public Registration {
public:
    void close() override {}
    // Accepted without a trace: only the three leg calls below add to requests.
    bool registerUser(RegisterUserHandler*, std::string) override { return true; }
    bool unregisterUser(UnregisterUserHandler*) override { return true; }
    bool connectUsers(ConnectUsersHandler*, std::string, std::string) override { return true; }
    bool disconnectUsers(DisconnectUsersHandler*, std::string, std::string, bool, CallEndReason*) override
    {
        return true;
    }
    bool reserveLeg(ReserveLegHandler*, std::string remoteUser, MediaTransportType* transport, bool pair, bool multi,
                    std::string callId, std::string mediaName) override
    {
        // The transport is read here, so it must not be null. The flags come out as words, pair
        // before multi.
        requests.push_back("reserveLeg " + remoteUser + " " + transport->name + " " + flag(pair) + " " + flag(multi) +
                           " " + callId + " " + mediaName);
        return true;
    }
    bool joinLeg(JoinLegHandler*, std::string remoteUser, std::string initiator, std::string mediaName, int legId,
                 std::string callId) override
    {
        requests.push_back("joinLeg " + remoteUser + " " + initiator + " " + mediaName + " " + std::to_string(legId) +
                           " " + callId);
        return true;
    }
    bool releaseLeg(ReleaseLegHandler*, std::string callId, int legId) override
    {
        requests.push_back("releaseLeg " + callId + " " + std::to_string(legId));
        return true;
    }
    bool regResListener(RegResListenerHandler*, std::string, std::string) override { return true; }
    bool unregResListener(UnregResListenerHandler*, std::string, std::string) override { return true; }

    std::vector<std::string> requests;

private:
    static std::string flag(bool on) { return on ? "true" : "false"; }
};

// What happened to the fake tunnels of one test.
struct TunnelLog {
    // FakeMediaTunnel does not change created, released or lastCreate; they keep their defaults
    // unless the test's own code sets them.
    int created = 0;
    int released = 0;
    std::string lastCreate;
    std::vector<std::string> frames;
    bool started = false;
    bool stopped = false;
    bool accept = true;
};

// Keeps a reference to the log, which must outlive the tunnel; a test can thus still read it once
// the tunnel is deleted.
class FakeMediaTunnel : public MediaTunnel {
public:
    explicit FakeMediaTunnel(TunnelLog& log) : log_(log) {}
    bool isConnected() override { return true; }
    void setListener(MediaTunnelListener* listener) override { listener_ = listener; }
    void start() override { log_.started = true; }
    void stop() override { log_.stopped = true; }
    void close() override {}
    void endStream() override {}
    int getLocalPort() override { return 0; }
    int getRemotePort() override { return 0; }
    int getSentPackets() override { return 0; }
    int getDroppedPackets() override { return 0; }
    int getSentBytes() override { return 0; }
    int getDroppedBytes() override { return 0; }
    void spawnMultiTcps() override {}
    int getLegId() override { return 0; }
    bool sendToConn(const char* data, int length, bool lengthBytesSet) override
    {
        // A frame without its length bytes set gets the same answer but is not recorded, so a
        // wrong flag shows up as a missing frame. With accept false nothing is kept and the sender
        // is told false.
        if (lengthBytesSet && log_.accept)
            log_.frames.emplace_back(data, static_cast<size_t>(length));
        return log_.accept;
    }
    MediaTunnelListener* listener() const { return listener_; }

private:
    TunnelLog& log_;
    MediaTunnelListener* listener_ = nullptr;
};

struct RelayListener : TunneledUdpSocketListener {
    void onRelayEstablished() override { heard.push_back("established"); }
    void onRelayFailed(const std::string& reason) override { heard.push_back("failed " + reason); }
    std::vector<std::string> heard;
};

struct Datagram {
    std::string bytes;
    std::string from;
};

struct DatagramRecorder : UdpListener {
    void onInput(char* data, int length, const InetAddr& from) override
    {
        // Copied and stored before the hook runs, so the hook already finds this datagram in got,
        // and the bytes stay readable if it ends the socket.
        got.push_back({std::string(data, static_cast<size_t>(length)), from.get_host_addr_port()});
        if (then)
            then();
    }
    void onError(std::string, QoxIcmpError) override {}
    void onClosed(std::string) override {}
    std::vector<Datagram> got;
    // Runs inside each delivery (the owner ending its socket, say).
    std::function<void()> then;
};

// A STUN message of `length` bytes (at least 20) whose length field says so.
inline std::string stunMessage(int length)
{
    std::string message(static_cast<size_t>(length), '\0');
    // The STUN length field leaves out the 20-byte header and is big-endian: for length 320 the
    // body is 300, 0x012C, stored as 01 2C.
    const int body = length - 20;
    message[1] = 0x01; // Binding Request
    message[2] = static_cast<char>(body >> 8);
    message[3] = static_cast<char>(body & 0xFF);
    // STUN's fixed magic cookie; unsigned, since 0xA4 does not fit a signed char.
    const unsigned char cookie[] = {0x21, 0x12, 0xA4, 0x42};
    for (int i = 0; i < 4; ++i)
        message[static_cast<size_t>(4 + i)] = static_cast<char>(cookie[i]);
    // Transaction id: each byte holds its own index, so messages of equal length are identical.
    for (int i = 8; i < 20; ++i)
        message[static_cast<size_t>(i)] = static_cast<char>(i);
    return message;
}

// An RTP-looking datagram (version 2) of `length` bytes.
inline std::string rtpPacket(int length)
{
    std::string packet(static_cast<size_t>(length), 'r');
    // 0x80 has the top bits 10, version 2, where STUN has 00. An empty packet has no first byte to
    // set.
    if (length > 0)
        packet[0] = static_cast<char>(0x80);
    return packet;
}

} // namespace udpsocktest
