#pragma once

#include "media/ExpectedSender.h"
#include "net/InetAddr.h"
#include "net/UdpListener.h"

#include <cstdint>
#include <memory>
#include <string>

class StunnedRtpSession;
class UdpSocket;

// One direction of a STUN-style session's relay: what arrives on its socket goes out through
// another socket to the destination it is given. Once the expected sender is known, datagrams
// from anybody else are dropped and counted (ExpectedSender; nothing is latched): any host that
// reaches the port could otherwise put media into the call. The softphone's first RTP datagram may get its marker bit set. Owned by
// its session; it owns its socket only when the session reserved that socket. Engine thread only.
class UdpSender : public UdpListener {
public:
    static const char* const CLASSNAME;

    // Becomes `socket`'s listener. A socket it does not own is left without listener when the
    // sender goes, whoever listens by then: the ICE session re-installs the chosen sub-session's
    // senders on its shared local pair once the others are deleted (the pass after their close
    // or failure), not when it ends them.
    UdpSender(StunnedRtpSession& session, UdpSocket* socket, UdpSocket* outSocket, bool isRtp, bool ownsSocket,
              bool forceMarker);
    ~UdpSender() override;
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;

    void onInput(char* data, int length, const InetAddr& from) override;
    void onError(std::string text, QoxIcmpError kind) override;
    void onClosed(std::string text) override;

    // Closes the socket when it is this sender's.
    virtual void stop();
    virtual std::string toString() const;

    void setSendToAdr(const InetAddr& address) { sendToAddr_ = address; }
    const InetAddr& getSendToAdr() const { return sendToAddr_; }
    bool hasSendToAdr() const { return sendToAddr_.hport() != 0; }
    // Only datagrams from this sender are relayed once it is known (as ExpectedSender::expect).
    // An address without a port leaves everyone accepted, as before any was given.
    void expectFrom(const InetAddr& address)
    {
        expecting_ = address.hport() != 0;
        expected_.expect(address, false);
    }

    unsigned getLocalPort() const;
    // The dotted local address; for a socket bound to every address, the one its session gives
    // this side (never 0.0.0.0). Kept.
    const std::string& getLocalAddress();

    std::uint32_t packets() const { return packets_; }
    std::uint32_t bytes() const { return bytes_; }
    unsigned long dropped() const { return dropped_; }
    UdpSocket* socket() const { return socket_; }

protected:
    // What a socket bound to every address is reached at from this side: the softphone's.
    virtual std::string wildcardAddress() const;
    // Counts the datagram and sends it on, marker first when asked.
    void relay(char* data, int length, const InetAddr& from);
    StunnedRtpSession& session() const { return session_; }
    bool isRtp() const { return isRtp_; }
    std::string sideName() const;

private:
    bool fromExpected(const InetAddr& from);
    void logFirst(const InetAddr& from);

    StunnedRtpSession& session_;
    UdpSocket* socket_;
    UdpSocket* outSocket_;
    std::unique_ptr<UdpSocket> ownedSocket_;
    InetAddr sendToAddr_;
    ExpectedSender expected_{false};
    bool expecting_ = false;
    std::string localAddrText_;
    bool isRtp_;
    std::uint32_t packets_ = 0;
    std::uint32_t bytes_ = 0;
    unsigned long dropped_ = 0;
    bool forceMarker_;
};
