/*
 * Sends and receives SIP messages over one bound UDP socket. Construction opens the socket,
 * records the address the system gave it and asks for a larger receive buffer. Outgoing messages
 * and keep-alives meet in sendDatagram, which turns a refused send into a failure report. Incoming
 * datagrams arrive in onInput, which measures them with ConnectionFramer and hands whole messages
 * to deliver.
 */
#include "sipstack/UdpTransport.h"

#include "net/UdpSocket.h"
#include "net/UdpSocketImplementation.h"
#include "sipstack/ConnectionFramer.h"
#include "sipstack/KeepAliveMessage.h"
#include "sipstack/Log.h"

#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace sipstack {

// buffer_ is declared before socket_, so it exists when the socket gets its pointer and outlives
// the socket on destruction. Resizing buffer_ later would leave that pointer stale. The cast is
// made here because UdpListener is a private base, which make_unique could not convert to.
UdpTransport::UdpTransport(Reactor& reactor, TransportReceiver& receiver, const InetAddr& local)
    : Transport(TransportType::UDP, reactor, receiver),
      buffer_(MAX_MESSAGE_SIZE + 1),
      socket_(std::make_unique<UdpSocket>(static_cast<UdpListener*>(this), buffer_.data(), buffer_.size(),
                                          local.hport(), "sip", &reactor))
{
    socket_->setLocalAddr(local);
    if (!socket_->open(false)) {
        throw Exception(systemError("Could not bind SIP over UDP to", local, errno));
    }
    // Read back after open, since a requested port 0 has become a real one by now.
    setLocalAddress(socket_->getLocalAddr());
    enlargeReceiveBuffer();
    SIPSTACK_LOG(LogLevel::Info, "TRANSPORT",
                 "Listening on " + localAddress().get_host_addr_port() + ", receive buffer " +
                     std::to_string(receiveBufferBytes()) + " bytes");
}

UdpTransport::~UdpTransport() = default;

int UdpTransport::handle() const
{
    return socket_->implementation()->descriptor().get_handle();
}

void UdpTransport::enlargeReceiveBuffer()
{
    const int wanted = RECEIVE_BUFFER_BYTES;
    // A refusal costs only room for bursts, so it is logged and the transport carries on.
    if (::setsockopt(handle(), SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted) != 0) {
        SIPSTACK_LOG(LogLevel::Warning, "TRANSPORT",
                     systemError("Could not enlarge the receive buffer of", localAddress(), errno));
    }
}

int UdpTransport::receiveBufferBytes() const
{
    int bytes = 0;
    socklen_t length = sizeof bytes;
    // Linux reports twice the size it granted; 0 means the query failed.
    return ::getsockopt(handle(), SOL_SOCKET, SO_RCVBUF, &bytes, &length) == 0 ? bytes : 0;
}

bool UdpTransport::sendKeepAlive(const InetAddr& destination)
{
    return sendDatagram(TransportOutgoing{KeepAliveMessage().encode(), {}, UNKNOWN}, destination);
}

void UdpTransport::sendBytes(TransportOutgoing outgoing, const InetAddr& destination)
{
    // The result can be dropped because sendDatagram has already reported a failure.
    sendDatagram(outgoing, destination);
}

bool UdpTransport::sendDatagram(const TransportOutgoing& outgoing, const InetAddr& destination)
{
    if (!socket_->sendTo(outgoing.bytes.data(), static_cast<int>(outgoing.bytes.size()), destination)) {
        reportFailure(outgoing, destination, systemError("Could not send to", destination, errno));
        return false;
    }
    return true;
}

void UdpTransport::onInput(char* data, int length, const InetAddr& from)
{
    // A datagram over the limit fills buffer_ to MAX_MESSAGE_SIZE + 1 bytes and so exceeds the
    // limit passed here.
    const ConnectionFramer::Frame frame =
        ConnectionFramer::measureDatagram(std::string_view(data, static_cast<std::size_t>(length)), MAX_MESSAGE_SIZE);
    if (frame.status == ConnectionFramer::Status::NEED_MORE) {
        return; // a keep-alive
    }
    if (frame.status == ConnectionFramer::Status::BAD) {
        SIPSTACK_LOG(LogLevel::Warning, "TRANSPORT",
                     from.get_host_addr_port() + ": Dropping datagram: " + frame.reason);
        return;
    }
    if (!deliver(frame.message, from)) {
        SIPSTACK_LOG(LogLevel::Warning, "TRANSPORT",
                     from.get_host_addr_port() + ": Dropping datagram: not a SIP message");
    }
}

void UdpTransport::onError(std::string reason, QoxIcmpError)
{
    SIPSTACK_LOG(LogLevel::Warning, "TRANSPORT", localAddress().get_host_addr_port() + ": " + reason);
}

void UdpTransport::onClosed(std::string id)
{
    SIPSTACK_LOG(LogLevel::Info, "TRANSPORT", id + ": Socket closed");
}

} // namespace sipstack
