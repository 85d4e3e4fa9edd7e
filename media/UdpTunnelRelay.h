#pragma once

#include "media/ExpectedSender.h"
#include "media/SocketDisposer.h"
#include "net/InetAddr.h"
#include "tunnel/MediaFrame.h"
#include "net/UdpBatchListener.h"

#include <memory>
#include <string>

class TunneledRtpSession;
class UdpSocket;

// The softphone's side of one channel (RTP or RTCP) of a tunnelled session: a local UDP socket
// whose datagrams are read straight into media-tunnel frames (each behind room for its 3-byte
// header) and handed to the session, all of one read together so that they go into the tunnel
// with one write, and from which the tunnel's datagrams go to the softphone. Datagrams are taken from the softphone's SDP address only (the first
// sender while that is not yet known, ExpectedSender); others are dropped and counted. What the
// outside can repeat per packet is logged once and counted. Owned by its session.
class UdpTunnelRelay : public UdpBatchListener {
public:
    static const char* const CLASSNAME;
    static constexpr int BUFFER_SIZE = 2048;
    static constexpr int HEADER_BYTES = 3;
    static constexpr unsigned char RTP_CHANNEL = 0x00;
    static constexpr unsigned char RTCP_CHANNEL = 0x80;

    // Takes the socket and becomes its listener. The local address is the one the softphone is
    // offered (SoftphoneMediaAddress).
    UdpTunnelRelay(TunneledRtpSession* session, std::string name, UdpSocket* socket, bool isRtcp,
                   std::string localAddress);
    ~UdpTunnelRelay() override;
    UdpTunnelRelay(const UdpTunnelRelay&) = delete;
    UdpTunnelRelay& operator=(const UdpTunnelRelay&) = delete;

    // One datagram to the softphone; false for a payload of 2 bytes or less, a closed socket or
    // a failed send.
    [[nodiscard]] bool send(const char* data, int length);
    void setPeerAddress(const std::string& address, unsigned port);
    // Deletes the socket; the relay stays, silent.
    void close();
    void stopWhining() { stopWhining_ = true; }
    bool hadMediaBothWays() const { return receivedFromPeer_ && sentToPeer_; }
    // The socket's port with the address offered to the softphone; port 0 once closed.
    InetAddr getLocalAddress();
    std::string getLocalAddressAsString();
    const std::string& localAddress() const { return localAddress_; }
    const InetAddr& getPeerAddress() const { return peerAddress_; }
    std::string getPeerAddressAsString() const;
    std::string traceName() const;
    bool isOpen() const { return socket_ != nullptr; }
    // Datagrams from a sender other than the softphone.
    unsigned long strays() const { return strays_; }
    // Payloads from the tunnel too short to be a datagram, and those that found the socket closed.
    unsigned long shortPayloads() const { return shortPayloads_; }
    unsigned long closedDrops() const { return closedDrops_; }

    void onInput(char* data, int length, const InetAddr& from) override;
    unsigned long batchHeadroom() const override { return HEADER_BYTES; }
    void onInputBatch(ReceivedDatagram* datagrams, int count) override;
    void onError(std::string text, QoxIcmpError icmpError) override;
    void onClosed(std::string reason) override;

private:
    void warnShortPayload(const char* data, int length);
    bool acceptsSender(const InetAddr& from);
    MediaFrameRef frameAround(char* datagram, int length) const;

    const std::string name_;
    TunneledRtpSession* session_;
    OwnedUdpSocket socket_;
    const bool isRtcp_;
    bool stopWhining_ = false;
    InetAddr peerAddress_;
    ExpectedSender softphone_{true};
    std::string localAddress_;
    std::unique_ptr<char[]> buffer_;
    bool receivedFromPeer_ = false;
    bool sentToPeer_ = false;
    unsigned long strays_ = 0;
    unsigned long shortPayloads_ = 0;
    unsigned long closedDrops_ = 0;
};
