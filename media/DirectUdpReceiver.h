#pragma once

#include "media/ExpectedSender.h"
#include "net/UdpListener.h"

#include <string>

class DirectRtpSession;
class UdpSocket;

// Forwards each datagram that arrives on one socket, unchanged, out of another (its connected
// send), and only from the one peer expected there (ExpectedSender). Others are dropped and
// counted. A socket error or close is reported once to the session, whose leg machine ends it;
// without a session (detached) it is ignored. Owned by its session, which detaches it before
// deleting it.
class DirectUdpReceiver : public UdpListener {
public:
    static const char* const CLASSNAME;

    // Makes itself the listener of `source`; `name` is the session's media name, its trace id.
    DirectUdpReceiver(DirectRtpSession* session, std::string name, UdpSocket* source, UdpSocket* destination);
    DirectUdpReceiver(const DirectUdpReceiver&) = delete;
    DirectUdpReceiver& operator=(const DirectUdpReceiver&) = delete;

    // As ExpectedSender::expect.
    void expectFrom(const InetAddr& peer, bool latchFirst) { sender_.expect(peer, latchFirst); }
    // Leaves the source socket without listener and forgets the session.
    void detach();

    void onInput(char* data, int length, const InetAddr& from) override;
    void onError(std::string reason, QoxIcmpError kind) override;
    void onClosed(std::string id) override;

    unsigned long forwarded() const { return forwarded_; }
    unsigned long dropped() const { return dropped_; }

private:
    bool accepts(const InetAddr& from);
    void reportFailure(const std::string& reason);

    DirectRtpSession* session_;
    const std::string name_;
    UdpSocket* source_;
    UdpSocket* destination_;
    ExpectedSender sender_{false};
    unsigned long forwarded_ = 0;
    unsigned long dropped_ = 0;
};
