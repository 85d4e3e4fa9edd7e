#pragma once

#include "tunnel/base/peer/PythonPeer.h"

#include <memory>
#include <string>
#include <vector>

namespace tunnelpeer {

// The test tunnel server of tests/peers/tunnel_server.py on loopback: login on a plain and a
// TLS port, simple frames echoed afterwards or, in control mode, control frames recorded and
// answered; and a media engine: the leg hello on a plain and a TLS media port, legs of datagram
// frames, plain UDP on its relay ports or raw streams, echoed, paired or sunk, and a reader that
// can be throttled (see the script's docstring). The login constants and the message type codes
// come from the test, never from the engine's headers.
class TunnelServerProcess {
public:
    // A control frame the server received (CFRAME) or sent (SENT).
    struct ControlFrame {
        int type = 0;
        int msgNo = 0;
        int status = 0;
        std::string payload;
        int connection = 0; // the server's number of the connection, as in LOGIN-OK and CLOSED
    };
    static constexpr int ANY_TYPE = -1;
    // A leg the server reserved (LEG-RESERVED), for a RESERVE_LEG, an external connection or the
    // reserve command.
    struct Leg {
        int legId = 0;
        int challenge = 0;
        std::string kind;      // "datagram", "udp" or "stream"
        std::string callId;    // "-" when none
        std::string mediaName; // "-" when none
    };
    // One line of the media engine's statistics (MEDIA-STAT): what one connection of a leg, or
    // one relay port of a udp leg (connection 0 RTP, 1 RTCP), carried so far.
    struct MediaStat {
        int legId = 0;
        std::string kind;
        int connection = 0;
        long framesIn = 0;
        long bytesIn = 0;
        // The frames' sequence numbers (the 4 bytes after the kind byte; a udp datagram's first
        // 4) rose strictly, and their sum modulo 2^64.
        bool ordered = true;
        unsigned long long seqSum = 0;
        long framesOut = 0;
        long bytesOut = 0;
        long dropped = 0; // pair mode: frames with no connection or source to go to
    };
    static constexpr int RTP_PORT = 0;
    static constexpr int RTCP_PORT = 1;

    struct Options {
        std::string realm;
        std::string method;
        std::string url;
        std::vector<std::string> users; // "name:password"
        std::vector<std::string> legs;  // "legId:challenge", decimal
        std::string certFile;           // both empty: no TLS ports
        std::string keyFile;
        // none, reject, close-after-challenge, stall, malformed or oversized
        std::string misbehave = "none";
        bool echo = true;
        // Logged-in connections carry control frames, decoded and answered instead of echoed.
        bool control = false;
    };

    // The test account (ServerAccount.h) in the given realm, control frames on, no echo.
    static Options controlOptions(std::string realm);

    explicit TunnelServerProcess(const Options& options);

    const std::string& error() const { return error_; }
    int tcpPort() const { return peer_->readyValue("tcp"); }
    int tlsPort() const { return peer_->readyValue("tls"); }
    int mediaPort() const { return peer_->readyValue("media"); }
    int mediaTlsPort() const { return peer_->readyValue("mediatls"); }
    // The first of the media engine's two UDP ports, as handed out in leg answers.
    int udpPort() const { return peer_->readyValue("udp"); }

    // Event lines (ACCEPT, TLS-FAILED, LOGIN-OK, LOGIN-REJECT, HELLO, HELLO-REJECT, FRAME,
    // CLOSED, MEDIA-JOIN, MEDIA-LEAVE, MEDIA-FULL, UDP-BOUND, UDP-STRAY, STREAM-UP,
    // STREAM-FAILED, STREAM-DOWN, LEG-RESERVED, LEG-RELEASED; with control on CFRAME, SENT,
    // SEND-REFUSED, MALFORMED, REGISTERED, UNREGISTERED) whose first word is `event`, oldest first.
    std::vector<std::string> events(const std::string& event) const { return peer_->lines(event); }
    bool waitForEvents(const std::string& event, size_t count = 1, int timeoutMs = 5000) const
    {
        return peer_->waitForLines(event, count, timeoutMs);
    }
    // Sends a knob command ("misbehave stall", "echo off") and waits until the server took it.
    bool command(const std::string& text);
    std::string log() const { return peer_->log(); }
    // The connection number of a LOGIN-OK, CLOSED, CFRAME… line ("conn=3" gives 3); 0 without.
    static int connectionOf(const std::string& eventLine);

    // Control frames received from the client, oldest first, of one type or all.
    std::vector<ControlFrame> controlFrames(int type = ANY_TYPE) const { return frames("CFRAME", type); }
    // Control frames the server sent: answers and frames sent by command.
    std::vector<ControlFrame> sentFrames(int type = ANY_TYPE) const { return frames("SENT", type); }
    bool waitForControlFrame(int type, size_t count = 1, int timeoutMs = 5000) const;

    // The knobs of control mode, each confirmed by the server. Types are message type codes.
    bool setControl(bool on) { return command(std::string("control ") + (on ? "on" : "off")); }
    // Field 0..12 of the configuration answer.
    bool setConfigField(int index, const std::string& text);
    bool withhold(int type, bool on);
    // Answers of that type leave this late; 0 for at once.
    bool delay(int type, int ms);
    // Answers of that type fail (status 0, fields "" and text); the text "off" undoes it.
    bool fail(int type, const std::string& text);
    // SIP_REQUEST answered with SIP_RESPONSE: the request's user, "", the same SIP text.
    bool sipEcho(bool on) { return command(std::string("sip-echo ") + (on ? "on" : "off")); }
    // A frame with status 1 and the server's next message number to every logged-in
    // connection; true when at least one went out.
    bool sendFrame(int type, const std::string& payload);
    bool sendClientMsg(const std::string& user, const std::string& method, const std::string& arg,
                       const std::string& text);
    // Closes every logged-in connection now.
    bool drop() { return command("drop"); }

    // The media engine's host name in leg answers (its address stays 127.0.0.1).
    bool setMediaHostName(const std::string& name) { return command("me-host " + name); }
    // The CONNECT_USERS answer after the user: address, port and, unless empty, force relay.
    bool setConnectAnswer(const std::string& address, int port, const std::string& forceRelay);
    // EXTERNAL_CONN_REQUEST "create" answered "connUp" (a reserved leg) or "connDown" with text.
    bool answerExternalUp() { return command("external connUp"); }
    bool answerExternalDown(const std::string& text) { return command("external connDown " + text); }
    // A LEG_RESERVED notice to every logged-in connection; true when at least one went out.
    bool sendLegReserved(const std::string& user, const std::string& callId, const std::string& remoteUser,
                         const std::string& mediaName);

    // The media engine. echo, pair or sink, for every reserved leg from the next frame on.
    bool setMediaMode(const std::string& mode) { return command("media-mode " + mode); }
    // The first connection (index 0) of each datagram leg is read at that many bytes per second,
    // 0: not at all; resumeReading() reads it at full speed again, queued frames first.
    bool throttleFirstConnection(int bytesPerSecond)
    {
        return command("media-throttle first " + std::to_string(bytesPerSecond));
    }
    bool resumeReading() { return command("media-throttle off"); }
    // Reserves a leg without a control connection; kind "datagram" or "udp". legId 0: refused.
    Leg reserveLeg(const std::string& kind, const std::string& callId, const std::string& mediaName);
    // A stream leg whose first media connection is piped to host:port (loopback only).
    Leg reserveStreamLeg(const std::string& host, int port);
    // Releases a leg as RELEASE_LEG does; a stream leg's connections close.
    bool releaseLeg(int legId) { return command("release " + std::to_string(legId)); }
    // Every connection's statistics, as the server counts them now.
    std::vector<MediaStat> mediaStats();
    // The connection of that index joined (MEDIA-JOIN) or left (MEDIA-LEAVE) the leg.
    bool waitForMediaJoin(int legId, int index, int timeoutMs = 5000) const
    {
        return waitForLine("MEDIA-JOIN " + std::to_string(legId) + " " + std::to_string(index), timeoutMs);
    }
    bool waitForMediaLeave(int legId, int index, int timeoutMs = 5000) const
    {
        return waitForLine("MEDIA-LEAVE " + std::to_string(legId) + " " + std::to_string(index), timeoutMs);
    }
    // The udp leg learned its RTP (or RTCP) source address (UDP-BOUND).
    bool waitForUdpBound(int legId, bool rtcp, int timeoutMs = 5000) const;
    // An event line that starts with `prefix` is out.
    bool waitForLine(const std::string& prefix, int timeoutMs = 5000) const;

    // The server's view, oldest first.
    std::vector<Leg> reservedLegs() const;
    std::vector<int> releasedLegs() const;
    std::vector<std::string> registeredUsers() const { return secondWords("REGISTERED"); }
    std::vector<std::string> unregisteredUsers() const { return secondWords("UNREGISTERED"); }
    // Greets the plain media port with that hello on a fresh connection: true when the server
    // took it (HELLO), false when it refused it (HELLO-REJECT, MEDIA-FULL) or said nothing.
    bool helloAccepted(int legId, int challenge) const;

private:
    static std::vector<std::string> arguments(const Options& options);
    Leg reserveBy(const std::string& command);
    std::vector<ControlFrame> frames(const std::string& event, int type) const;
    std::vector<std::string> secondWords(const std::string& event) const;

    std::unique_ptr<PythonPeer> peer_;
    std::string error_;
};

} // namespace tunnelpeer
