/*
 * Passes datagrams from a source socket to a destination socket once the expected-sender check has
 * let them through, counting both outcomes. Errors and closes share one path to the session, which
 * works a single time.
 */
#include "media/DirectUdpReceiver.h"

#include "media/DirectRtpSession.h"
#include "net/UdpSocket.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const DirectUdpReceiver::CLASSNAME = "DirectUdpReceiver";

DirectUdpReceiver::DirectUdpReceiver(DirectRtpSession* session, std::string name, UdpSocket* source,
                                     UdpSocket* destination)
    : session_(session),
      name_(std::move(name)),
      source_(source),
      destination_(destination)
{
    source_->setListener(this);
}

void DirectUdpReceiver::detach()
{
    // Clearing source_ below makes a second detach() skip the socket, which may be gone by then.
    if (source_ != nullptr)
        source_->setListener(nullptr);
    source_ = nullptr;
    session_ = nullptr;
}

bool DirectUdpReceiver::accepts(const InetAddr& from)
{
    // Read before the check, since accepts() may latch the sender and make it known.
    const bool latching = !sender_.known();
    if (!sender_.accepts(from))
        return false;
    if (latching)
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "onInput", name_,
                  "Taking media from the first sender " + from.get_host_addr_port());
    return true;
}

void DirectUdpReceiver::onInput(char* data, int length, const InetAddr& from)
{
    if (!accepts(from)) {
        // Only the first drop is traced; later ones just raise the counter.
        if (dropped_++ == 0)
            VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "onInput", name_,
                      "WARNING: Dropping datagrams from " + from.get_host_addr_port() + ", expecting " +
                          sender_.expected().get_host_addr_port());
        return;
    }
    ++forwarded_;
    destination_->send(data, length);
}

void DirectUdpReceiver::onError(std::string reason, QoxIcmpError)
{
    reportFailure(reason);
}

void DirectUdpReceiver::onClosed(std::string)
{
    reportFailure("closed");
}

// Once: the socket is of no use any more, and the session may be ending already.
void DirectUdpReceiver::reportFailure(const std::string& reason)
{
    DirectRtpSession* session = session_;
    session_ = nullptr;
    // The session may delete this receiver during the call, so no member is touched afterwards.
    if (session != nullptr)
        session->forwardingFailed(reason);
}
