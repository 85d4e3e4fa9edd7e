#include "net/UdpSocketImplementation.h"

#include "net/UdpListener.h"
#include "util/NumberFormat.h"
#include "util/QoxAssert.h"
#include "util/Reactor.h"
#include "util/TraceFunctor.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>

namespace {
const char* const CLASSNAME = "UdpSocket";
using Trace = TraceFunctor<TraceWrapper>;

// Failure lines of the two send forms are throttled process-wide to one in a hundred.
std::atomic<unsigned int> sendToAddressFailures{0};
std::atomic<unsigned int> sendToHostFailures{0};
const unsigned int LOG_EVERY = 100;

bool wouldBlock(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK;
}
} // namespace

UdpSocketImplementation::UdpSocketImplementation(Reactor* reactor, UdpListener* listener, int localPort,
                                                 std::string debugId, char* buffer, unsigned long size, bool ownBuffer)
    : QOXDescriptorHandler(reactor),
      debugId_(std::move(debugId)),
      dgram_(QOXSocket::UDP, this),
      listener_(listener),
      local_(static_cast<unsigned short>(localPort), 0u),
      buffer_(buffer),
      bufferSize_(buffer != nullptr ? size : 0),
      ownsBuffer_(ownBuffer && buffer != nullptr)
{
    if (!dgram_.valid()) {
        if (Trace::isOn(TGroup::UDP, TLevel::INFO))
            Trace::log(TGroup::UDP, TLevel::INFO, CLASSNAME, "ctor", debugId_,
                       "Failed to create UDP socket(" + n2s(errno) + ")");
        return;
    }
    if (listener_ != nullptr && Trace::isOn(TGroup::UDP, TLevel::INFO)) {
        std::string what = ownsBuffer_ ? "Created UDP socket on local port: "
                                       : "Created UDP socket with user specified receive buffer on local port: ";
        Trace::log(TGroup::UDP, TLevel::INFO, CLASSNAME, "ctor", debugId_, what + n2s(localPort));
    }
}

UdpSocketImplementation::~UdpSocketImplementation()
{
    freeOwnBuffer();
}

void UdpSocketImplementation::freeOwnBuffer()
{
    if (ownsBuffer_)
        delete[] buffer_;
    buffer_ = nullptr;
    bufferSize_ = 0;
    ownsBuffer_ = false;
}

void UdpSocketImplementation::logDebug(const char* method, const std::string& text) const
{
    if (Trace::isOn(TGroup::UDP, TLevel::DEBUG))
        Trace::log(TGroup::UDP, TLevel::DEBUG, CLASSNAME, method, debugId_, text);
}

bool UdpSocketImplementation::open(bool tos)
{
    if (state_ != CREATED && state_ != CLOSED) {
        logDebug("open", "ERROR: Wrong state");
        return false;
    }
    if (tos && !dgram_.set_Tos(true) && Trace::isOn(TGroup::UDP, TLevel::SEVERE))
        Trace::log(TGroup::UDP, TLevel::SEVERE, CLASSNAME, "open", debugId_, "ERROR setting IP_TOS socketoption");
    if (dgram_.bind(local_) != 0) {
        int err = errno;
        if (listener_ != nullptr)
            logDebug("open", "ERROR: Failed to open socket (" + n2s(err) + ")");
        return false;
    }
    dgram_.get_local_addr(local_);
    if (debugId_.empty())
        debugId_ = local_.get_host_addr_port();
    if (dgram_.registerReadKey() < 0) {
        logDebug("open", "ERROR: Failed to register on selector");
        dgram_.close();
        state_ = CLOSED;
        return false;
    }
    state_ = OPEN;
    return true;
}

void UdpSocketImplementation::close()
{
    switch (state_) {
    case OPEN:
        dgram_.unregisterAll();
        dgram_.close();
        state_ = CLOSED;
        break;
    case CREATED:
        logDebug("close", "Is not open");
        break;
    case CLOSED:
        logDebug("close", "Is already closed");
        break;
    case DESTROYED:
        break;
    }
}

void UdpSocketImplementation::destroy()
{
    listener_ = nullptr;
    if (state_ == OPEN)
        close();
    if (dgram_.canDelete())
        delete this;
    else
        state_ = DESTROYED; // freed by handle_close after the dispatch pass
}

void UdpSocketImplementation::setReceiveBuffer(char* buffer, unsigned long size, bool own)
{
    freeOwnBuffer();
    buffer_ = buffer;
    bufferSize_ = buffer != nullptr ? size : 0;
    ownsBuffer_ = own && buffer != nullptr;
}

void UdpSocketImplementation::setListener(UdpListener* listener)
{
    if (listener_ != nullptr && listener != nullptr)
        logDebug("setListener", "WARNING: Listener was already set.");
    listener_ = listener;
}

void UdpSocketImplementation::setRemoteAddrPort(const InetAddr& address)
{
    remote_ = address;
    if (debugId_.empty())
        debugId_ = address.get_host_addr_port();
}

void UdpSocketImplementation::setRemoteAddrPort(const char* host, int port)
{
    remote_ = InetAddr(static_cast<unsigned short>(port), host);
    if (debugId_.empty())
        debugId_ = std::string(host != nullptr ? host : "") + ";" + n2s(port);
}

bool UdpSocketImplementation::send(const char* data, int length)
{
    if (remote_.hport() == 0) {
        logDebug("send", "Could not send packet. Remote address is not configured");
        return false;
    }
    return sendTo(data, length, remote_);
}

bool UdpSocketImplementation::sendQuietly(const char* data, int length, const InetAddr& to)
{
    return length >= 0 && dgram_.sendto(data, static_cast<unsigned long>(length), to) == length;
}

bool UdpSocketImplementation::sendTo(const char* data, int length, const InetAddr& to)
{
    if (length >= 0 && dgram_.sendto(data, static_cast<unsigned long>(length), to) >= 0)
        return true;
    int err = errno;
    logDebug("send", "Sending packet to " + to.get_host_addr_port() + " failed (" + n2s(err) + ")");
    if (sendToAddressFailures.fetch_add(1) % LOG_EVERY == 0)
        logSendFailure("sendTo",
                       "Could not send packet to " + to.get_host_addr_port() + ". Ignoring 100 next prinouts: ", err);
    return false;
}

bool UdpSocketImplementation::sendTo(const char* data, int length, const char* host, int port)
{
    if (port == 0) {
        logDebug("sendTo", "Could not send packet. Illegal port " + n2s(port));
        return false;
    }
    InetAddr to(static_cast<unsigned short>(port), host);
    if (length >= 0 && dgram_.sendto(data, static_cast<unsigned long>(length), to) >= 0)
        return true;
    int err = errno;
    if (sendToHostFailures.fetch_add(1) % LOG_EVERY == 0)
        logSendFailure("sendTo", "Could not send packet(2). Ignoring 100 next prinouts: ", err);
    return false;
}

void UdpSocketImplementation::logSendFailure(const char* method, const std::string& text, int err) const
{
    if (wouldBlock(err))
        logDebug(method, "Could not send packet. Receiver is swamped. Ignoring 100 next prinouts");
    else
        Trace::logIdErr(CLASSNAME, method, debugId_, text, err);
}

bool UdpSocketImplementation::set_reactor(Reactor* reactor)
{
    unsigned int mask = dgram_.mask();
    if (mask != 0)
        dgram_.unregisterKey(mask);
    change_reactor(reactor);
    if (mask != 0)
        dgram_.registerKey(mask);
    return true;
}

bool UdpSocketImplementation::stop()
{
    if (state_ != OPEN)
        return false;
    dgram_.unregisterAll();
    return true;
}

bool UdpSocketImplementation::start()
{
    if (state_ != OPEN)
        return false;
    return dgram_.registerReadKey() >= 0;
}

int UdpSocketImplementation::handle_input(QOXDescriptor* d)
{
    if (d != &dgram_)
        return 0;
    // Drain everything waiting, but never read again once the listener closed, stopped or
    // destroyed the socket: its handle number may already belong to another socket.
    while (keepsReading()) {
        ssize_t n = dgram_.recvfrom(buffer_, bufferSize_, &sender_);
        if (n >= 0) {
            // An empty datagram is legal input (MSG_TRUNC is not asked for: longer ones are cut).
            if (listener_ != nullptr)
                listener_->onInput(buffer_, static_cast<int>(n), sender_);
            continue;
        }
        int err = errno;
        if (wouldBlock(err))
            return 0;
        Trace::logIdErr(CLASSNAME, "handle_input", debugId_, "Error during reception", err);
        return -1;
    }
    return 0;
}

int UdpSocketImplementation::handle_excpt(QOXDescriptor*)
{
    logDebug("exception", "");
    return 0;
}

int UdpSocketImplementation::handle_close(QOXDescriptor*, unsigned int)
{
    if (state_ == DESTROYED)
        delete this;
    return 0;
}

int UdpSocketImplementation::handle_error(QOXDescriptor* d, unsigned int)
{
    QOX_ASSERT(d == &dgram_);
    close();
    if (listener_ != nullptr)
        listener_->onError("Internal error", NO_ICMP_ERROR);
    return 0;
}
