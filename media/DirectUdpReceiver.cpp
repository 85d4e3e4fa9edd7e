#include "media/DirectUdpReceiver.h"

#include "media/DirectRtpSession.h"
#include "net/UdpSocket.h"
#include "sdk/core/CallEndReason.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const DirectUdpReceiver::CLASSNAME = "DirectUdpReceiver";

DirectUdpReceiver::DirectUdpReceiver(DirectRtpSession* session, UdpSocket* source, UdpSocket* destination)
    : session_(session),
      source_(source),
      destination_(destination)
{
    source_->setListener(this);
}

void DirectUdpReceiver::expectFrom(const InetAddr& peer, bool latchFirst)
{
    expected_ = peer;
    latchFirst_ = latchFirst;
}

void DirectUdpReceiver::detach()
{
    if (source_ != nullptr)
        source_->setListener(nullptr);
    source_ = nullptr;
    session_ = nullptr;
}

bool DirectUdpReceiver::accepts(const InetAddr& from)
{
    if (expected_.haddr() == 0 && latchFirst_) {
        expected_ = from;
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "onInput", from.get_host_addr_port(),
                  "Taking media from the first sender " + from.get_host_addr_port());
    }
    return from == expected_;
}

void DirectUdpReceiver::onInput(char* data, int length, const InetAddr& from)
{
    if (!accepts(from)) {
        if (dropped_++ == 0)
            VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "onInput", from.get_host_addr_port(),
                      "WARNING: Dropping datagrams from " + from.get_host_addr_port() + ", expecting " +
                          expected_.get_host_addr_port());
        return;
    }
    ++forwarded_;
    destination_->send(data, length);
}

void DirectUdpReceiver::onError(std::string, QoxIcmpError)
{
    reportFailure();
}

void DirectUdpReceiver::onClosed(std::string)
{
    reportFailure();
}

void DirectUdpReceiver::reportFailure()
{
    if (session_ != nullptr)
        session_->mediaFailed(CallEndReason::SOCKET_FAILURE);
}
