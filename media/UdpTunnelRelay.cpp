/*
 * Carries one channel between the softphone's UDP socket and the media tunnel. Incoming datagrams
 * pass acceptsSender(), get their frame header written in front of them in place by frameAround(),
 * and go to the session singly or as a batch; no payload is copied here. send() is the opposite
 * way, from the tunnel to the peer address. When the socket is lost the session is told through
 * mediaRelayFailed(), unless stopWhining() was called before.
 */
#include "media/UdpTunnelRelay.h"

#include "media/TunneledRtpSession.h"
#include "net/DatagramBatch.h"
#include "net/NetUtil.h"
#include "net/UdpSocket.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const UdpTunnelRelay::CLASSNAME = "UdpTunnelRelay";

UdpTunnelRelay::UdpTunnelRelay(TunneledRtpSession* session, std::string name, UdpSocket* socket, bool isRtcp,
                               std::string localAddress)
    : name_(std::move(name)),
      session_(session),
      socket_(socket),
      isRtcp_(isRtcp),
      localAddress_(std::move(localAddress)),
      buffer_(std::make_unique<char[]>(BUFFER_SIZE))
{
    socket_->setListener(this);
    socket_->setDebugId(traceName());
    // Reading starts 3 bytes into the buffer, which leaves room for the header and 2045 bytes for
    // a datagram.
    socket_->setReceiveBuffer(buffer_.get() + HEADER_BYTES, BUFFER_SIZE - HEADER_BYTES);
    buffer_[2] = static_cast<char>(isRtcp_ ? RTCP_CHANNEL : RTP_CHANNEL);
}

UdpTunnelRelay::~UdpTunnelRelay() = default;

std::string UdpTunnelRelay::traceName() const
{
    return name_ + (isRtcp_ ? " RTCP" : " RTP");
}

void UdpTunnelRelay::onInput(char* data, int length, const InetAddr& from)
{
    if (!acceptsSender(from))
        return;
    const MediaFrameRef frame = frameAround(data, length);
    session_->sendToTunnel(frame.data, frame.length, true);
}

void UdpTunnelRelay::onInputBatch(ReceivedDatagram* datagrams, int count)
{
    // Holds references only. The bytes stay in the batch's own buffers, which must remain
    // untouched until sendFramesToTunnel() returns.
    MediaFrameRef frames[DatagramBatch::CAPACITY];
    int framed = 0;
    // Rejected datagrams leave no gap, as `framed` advances only for accepted ones. The second
    // condition keeps it within the array.
    for (int i = 0; i < count && framed < static_cast<int>(DatagramBatch::CAPACITY); ++i)
        if (acceptsSender(datagrams[i].from))
            frames[framed++] = frameAround(datagrams[i].data, datagrams[i].length);
    // A batch made up of strays alone sends nothing.
    if (framed > 0)
        session_->sendFramesToTunnel(frames, framed);
}

bool UdpTunnelRelay::acceptsSender(const InetAddr& from)
{
    if (!softphone_.accepts(from)) {
        if (strays_++ == 0)
            VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "onInput", traceName(),
                      "WARNING: Dropping " + traceName() + " packets from " + from.get_host_addr_port() +
                          ", not the softphone");
        return false;
    }
    // Besides limiting the trace to one line, this flag is one half of hadMediaBothWays(); send()
    // sets the other.
    if (!receivedFromPeer_) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "onInput", traceName(),
                  "Received first " + traceName() + " packet from " + from.get_host_addr_port());
        receivedFromPeer_ = true;
    }
    return true;
}

// The header goes into the room the socket left in front of the datagram.
MediaFrameRef UdpTunnelRelay::frameAround(char* datagram, int length) const
{
    // Needs HEADER_BYTES of writable memory before the datagram: the constructor's buffer offset
    // provides it for single reads, batchHeadroom() asks for it for batches.
    char* frame = datagram - HEADER_BYTES;
    // The length field, high byte first, counts the channel byte but not itself. An RTP payload of
    // 160 bytes gives 161, so the header is 00 a1 00 and the whole frame is 163 bytes long.
    const unsigned frameLength = static_cast<unsigned>(length) + 1;
    frame[0] = static_cast<char>((frameLength >> 8) & 0xff);
    frame[1] = static_cast<char>(frameLength & 0xff);
    frame[2] = static_cast<char>(isRtcp_ ? RTCP_CHANNEL : RTP_CHANNEL);
    MediaFrameRef ref;
    ref.data = frame;
    ref.length = length + HEADER_BYTES;
    return ref;
}

bool UdpTunnelRelay::send(const char* data, int length)
{
    if (length <= 2) {
        warnShortPayload(data, length);
        return false;
    }
    if (socket_ == nullptr) {
        // Drops are counted even when silenced, because the counter is advanced before
        // stopWhining_ is looked at.
        if (closedDrops_++ == 0 && !stopWhining_)
            VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "send", traceName(),
                      "Socket's been closed, dropping packet");
        return false;
    }
    if (!sentToPeer_) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "send", traceName(),
                  "Sending first " + traceName() + " packet of " + n2s(length) + " bytes to " +
                      getPeerAddressAsString());
        // Set before the send is tried, so hadMediaBothWays() tells that media was on its way to
        // the softphone, not that a send succeeded.
        sentToPeer_ = true;
    }
    return socket_->sendTo(data, length, peerAddress_);
}

// The media engine forwards what it is sent: the first bad frame is worth a line, the rest a count.
void UdpTunnelRelay::warnShortPayload(const char* data, int length)
{
    if (shortPayloads_++ != 0)
        return;
    // std::max keeps a negative length from turning into a huge size_t.
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "send", traceName(),
              "Bad buffer (len " + n2s(length) +
                  " from tunnel: " + StringUtil::toPrintString(data, static_cast<size_t>(std::max(length, 0))));
}

void UdpTunnelRelay::setPeerAddress(const std::string& address, unsigned port)
{
    peerAddress_ = InetAddr(static_cast<unsigned short>(port & 0xffff), address.c_str());
    // One address serves both directions: send() uses it as the destination, acceptsSender() as
    // the sender to expect.
    softphone_.expect(peerAddress_, true);
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "setPeerAddress", traceName(),
              "Got peers address " + getPeerAddressAsString() + " for " + traceName());
}

void UdpTunnelRelay::close()
{
    // Unlike onClosed(), this does not report to the session. Later calls of send() find the null
    // pointer and count their drops.
    socket_.reset();
}

InetAddr UdpTunnelRelay::getLocalAddress()
{
    const unsigned short port = socket_ ? socket_->getLocalAddr().hport() : 0;
    return InetAddr(port, localAddress_.c_str());
}

std::string UdpTunnelRelay::getLocalAddressAsString()
{
    return NetUtil::dumpAdr(getLocalAddress());
}

std::string UdpTunnelRelay::getPeerAddressAsString() const
{
    return NetUtil::dumpAdr(peerAddress_);
}

// The plain socket closes itself on a system error and reports only this: a socket that is no
// longer open is lost as surely as one that reported its close.
void UdpTunnelRelay::onError(std::string text, QoxIcmpError)
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "onError", traceName(),
              "Trouble with " + traceName() + " packet from " + getPeerAddressAsString() + ": " + text);
    // An error on a socket that is still open is only logged, and the relay goes on.
    if (socket_ && !socket_->isOpen())
        onClosed(text);
}

void UdpTunnelRelay::onClosed(std::string reason)
{
    // Released before the session is told, so that isOpen() and send() already see the relay as
    // closed during that call. This happens for a silenced relay too.
    socket_.reset();
    if (stopWhining_)
        return;
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "onClosed", traceName(),
              "UDP closed for " + traceName() + " packet from " + getPeerAddressAsString() + ": " + reason);
    session_->mediaRelayFailed(isRtcp_, reason);
}
