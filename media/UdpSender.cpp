/*
 * Relays datagrams in one direction: onInput() hands each to relay(), which checks the sender,
 * sets the marker bit if asked, counts the datagram and sends it through the other socket to the
 * current destination. The session sets that destination and the expected sender from outside and
 * may change them while media flows. Socket errors and closes are passed on to the session, which
 * decides what they mean.
 */
#include "media/UdpSender.h"

#include "media/StunnedRtpSession.h"
#include "net/UdpSocket.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const UdpSender::CLASSNAME = "UdpSender";

UdpSender::UdpSender(StunnedRtpSession& session, UdpSocket* socket, UdpSocket* outSocket, bool isRtp, bool ownsSocket,
                     bool forceMarker)
    : session_(session),
      socket_(socket),
      outSocket_(outSocket),
      ownedSocket_(ownsSocket ? socket : nullptr),
      isRtp_(isRtp),
      forceMarker_(forceMarker)
{
    socket_->setListener(this);
}

UdpSender::~UdpSender()
{
    // A socket the session was handed lives on (the ICE session's pair, a relay): it must not
    // call into a sender that is gone.
    if (!ownedSocket_)
        socket_->setListener(nullptr);
}

void UdpSender::onInput(char* data, int length, const InetAddr& from)
{
    relay(data, length, from);
}

bool UdpSender::fromExpected(const InetAddr& from)
{
    if (!expecting_ || expected_.accepts(from))
        return true;
    // Only the first drop is logged, while the counter goes on for the rest, so a stream of stray
    // datagrams cannot flood the trace.
    if (dropped_++ == 0)
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "onInput", toString(),
                  "WARNING: " + toString() + " drops datagrams from " + from.get_host_addr_port() + ", expecting " +
                      expected_.expected().get_host_addr_port());
    return false;
}

void UdpSender::relay(char* data, int length, const InetAddr& from)
{
    // A negative length is discarded before the sender check and so does not count as a drop. A
    // length of 0 is relayed like any other.
    if (length < 0 || !fromExpected(from))
        return;
    if (packets_ == 0)
        logFirst(from);
    // The marker is the top bit of the second RTP byte: 0x60 becomes 0xe0, the payload type below
    // it unchanged. The flag is cleared after the first relayed datagram, even one too short to
    // have that byte.
    if (forceMarker_) {
        if (length > 1)
            data[1] = static_cast<char>(static_cast<unsigned char>(data[1]) | 0x80u);
        forceMarker_ = false;
    }
    ++packets_;
    // Both counters are 32 bits wide and wrap to 0 on overflow.
    bytes_ += static_cast<std::uint32_t>(length);
    // Also without a destination yet: the socket logs the failed send.
    (void)outSocket_->sendTo(data, length, sendToAddr_);
}

void UdpSender::logFirst(const InetAddr& from)
{
    if (!TraceFunctor<TraceWrapper>::isOn(TGroup::MEDIA_CTRL, TLevel::INFO))
        return;
    VDC_TRACE(TGroup::MEDIA, TLevel::INFO, "onInput", toString(),
              toString() + " got its first datagram from " + from.get_host_addr_port() + " at " + getLocalAddress() +
                  ":" + std::to_string(getLocalPort()) + ", relaying to " + sendToAddr_.get_host_addr_port());
}

void UdpSender::onError(std::string text, QoxIcmpError)
{
    session_.udpError(this, text); // may stop this sender's session: last statement
}

void UdpSender::onClosed(std::string text)
{
    session_.udpClosed(this, text);
}

void UdpSender::stop()
{
    // Closes without deleting; the object itself goes with the sender. A borrowed socket stays
    // open for its owner.
    if (ownedSocket_)
        ownedSocket_->close();
}

std::string UdpSender::sideName() const
{
    return session_.getMediaName() + (isRtp_ ? "-rtp" : "-rtcp") + " for " + session_.callId();
}

std::string UdpSender::toString() const
{
    return std::string(CLASSNAME) + "-" + sideName();
}

unsigned UdpSender::getLocalPort() const
{
    return socket_->getLocalAddr().hport();
}

const std::string& UdpSender::getLocalAddress()
{
    // Worked out on the first call and then reused, so a later change of the socket's address
    // would not show. A local address of 0 means bound to every address and is replaced through
    // the virtual wildcardAddress().
    if (localAddrText_.empty()) {
        const InetAddr local = socket_->getLocalAddr();
        localAddrText_ = local.haddr() != 0 ? local.get_host_addr() : wildcardAddress();
    }
    return localAddrText_;
}

std::string UdpSender::wildcardAddress() const
{
    return session_.softphoneAddress();
}
