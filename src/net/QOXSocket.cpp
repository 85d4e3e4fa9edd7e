/*
 * Wraps one IPv4 socket and keeps its registration in step with its handle. The constructor opens
 * or adopts a handle and makes it non-blocking, and the data calls add MSG_DONTWAIT, so they
 * return at once instead of stalling the reactor. addDescriptor and delDescriptor turn interest
 * bits into registrar watches. watchedHandle_ is kept apart from handle_ because a close changes
 * only the latter.
 */
#include "net/QOXSocket.h"

#include "net/InetAddr.h"
#include "net/QOXDescriptorSet.h"
#include "util/NumberFormat.h"
#include "util/TraceFunctor.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {
const char* const CLASSNAME = "QOXSocket";

// Close-on-exec: a program the engine starts must not keep its ports bound after it closes them.
int openSocket(QOXSocket::QOXSocketType type)
{
    switch (type) {
    case QOXSocket::UDP:
        return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    case QOXSocket::TCP:
        return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    return -1;
}

} // namespace

// Shared by all sockets of the process and read when set_sndBufSize is given -1; changing it does
// not touch buffers already set.
int QOXSocket::defaultSndBufSize = 5000;

QOXSocket::QOXSocket(QOXSocketType type, QOXDescriptorHandler* handler, int handle)
    : QOXDescriptor(handler),
      handle_(handle),
      type_(type)
{
    // An adopted handle skips the opening, so openError_ stays 0. errno is saved straight away
    // because the calls that follow may overwrite it.
    if (handle_ == -1) {
        handle_ = openSocket(type);
        openError_ = handle_ == -1 ? errno : 0;
    }
    if (handle_ != -1) {
        set_nonblock();
        // On Linux address reuse lets two unicast UDP sockets bind one port, which would let
        // two media streams (or another local process) share a port; TCP listeners keep it so
        // that a restarted engine can bind its port again at once.
        if (type_ == TCP)
            set_reuse();
    }
}

// Only the handle and type move. The new socket has no handler and watchedHandle_ is -1, so
// interest has to be registered anew.
QOXSocket::QOXSocket(QOXSocket& other) : QOXDescriptor(nullptr), handle_(other.handle_), type_(other.type_)
{
    // Without this both destructors would close the same handle.
    other.handle_ = -1;
}

QOXSocket::~QOXSocket()
{
    close();
}

int QOXSocket::set_nonblock()
{
    int flags = ::fcntl(handle_, F_GETFL, 0);
    // The current flags are read so that O_NONBLOCK is added to them rather than replacing them.
    if (flags == -1)
        return -1;
    return ::fcntl(handle_, F_SETFL, flags | O_NONBLOCK);
}

int QOXSocket::set_reuse()
{
    int on = 1;
    return ::setsockopt(handle_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}

int QOXSocket::close()
{
    if (handle_ != -1) {
        ::close(handle_);
        // Makes a second close, such as the destructor's, do nothing. Otherwise it could close a
        // number the kernel has since given to another socket. Mask and watchedHandle_ stay as
        // they are.
        handle_ = -1;
    }
    return 0;
}

bool QOXSocket::isSet(FD* ready, unsigned int bits)
{
    // The mask is tested first: a closed socket has no handle to look up.
    return (mask() & bits) != 0 && handle_ != -1 && ready->isSet(handle_);
}

int QOXSocket::addDescriptor(QOXDescriptorSet* registrar, unsigned int bits)
{
    if ((mask() & bits) == bits)
        return 0;
    if (watchedHandle_ != handle_ && watchedHandle_ != -1) {
        // Closed and opened again while registered: move the interest it keeps to the new handle.
        registrar->unwatch(watchedHandle_, mask(), this);
        watchedHandle_ = -1;
    }
    const unsigned int added = bits & ~mask();
    // A handle not yet watched needs the whole interest, not just the new bits. If read was held
    // on 7 and write is added after the handle became 9, then 9 is watched for both, while the
    // answer counts write alone.
    const unsigned int watched = watchedHandle_ == -1 ? mask() | added : added;
    // On failure neither the mask nor the list changes, so the new bits do not count as registered
    // and a later call tries them again.
    if (handle_ < 0 || !registrar->watch(handle_, watched, this)) {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "addDescriptor",
                  "ERROR: Descriptor " + n2s(handle_) + " cannot be watched (" + n2s(registrar->error()) + ")");
        return -1;
    }
    watchedHandle_ = handle_;
    add(bits);
    registrar->add_handle(this);
    return interestCount(added);
}

int QOXSocket::delDescriptor(QOXDescriptorSet* registrar, unsigned int bits)
{
    const unsigned int removed = bits & mask();
    if (removed == 0)
        return 0;
    // Uses the remembered handle because handle_ is -1 after a close. Only when the last bit goes
    // is the memory cleared and the descriptor taken off the list.
    registrar->unwatch(watchedHandle_, removed, this);
    sub(bits);
    if (mask() == 0) {
        watchedHandle_ = -1;
        registrar->del_handle(this);
    }
    return interestCount(removed);
}

void QOXSocket::dump(const char* text)
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, text, "socket=" + n2s(handle_) + " type=" + n2s(static_cast<int>(type_)), "");
}

int QOXSocket::connect(const InetAddr& address)
{
    // On a non-blocking TCP socket this normally answers -1 with EINPROGRESS. The end of the
    // attempt shows as write readiness, and connected() then tells how it went.
    return ::connect(handle_, address.saddr(), InetAddr::s_addr_size());
}

int QOXSocket::bind(const InetAddr& address)
{
    return ::bind(handle_, address.saddr(), InetAddr::s_addr_size());
}

int QOXSocket::listen(int backlog)
{
    return ::listen(handle_, backlog);
}

int QOXSocket::accept(InetAddr* peer)
{
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    // The accepted handle is close-on-exec but still blocking; it becomes non-blocking when a
    // QOXSocket is constructed around it. If the call fails, peer is set from the zeroed address.
    int h = ::accept4(handle_, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
    if (peer != nullptr)
        peer->set(&from);
    return h;
}

ssize_t QOXSocket::send(const void* data, unsigned long length)
{
    // A full send buffer answers -1 with EAGAIN, and a stream may take fewer bytes than given, so
    // the caller has to keep the rest.
    return ::send(handle_, data, length, MSG_DONTWAIT);
}

ssize_t QOXSocket::recv(void* buffer, unsigned long length)
{
    // On a TCP socket 0 for a non-empty buffer means the peer has ended its side, while -1 with
    // EAGAIN means nothing has arrived yet.
    return ::recv(handle_, buffer, length, MSG_DONTWAIT);
}

ssize_t QOXSocket::sendto(const void* data, unsigned long length, const InetAddr& to)
{
    return ::sendto(handle_, data, length, MSG_DONTWAIT, to.saddr(), InetAddr::s_addr_size());
}

ssize_t QOXSocket::recvfrom(void* buffer, unsigned long length, InetAddr* from)
{
    sockaddr_in source{};
    socklen_t size = sizeof(source);
    ssize_t n = ::recvfrom(handle_, buffer, length, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&source), &size);
    if (from != nullptr)
        from->set(&source);
    return n;
}

int QOXSocket::recvmmsg(mmsghdr* messages, unsigned int count)
{
    return ::recvmmsg(handle_, messages, count, MSG_DONTWAIT, nullptr);
}

int QOXSocket::shutdown(int how)
{
    return ::shutdown(handle_, how);
}

int QOXSocket::get_local_addr(InetAddr& address)
{
    return endAddress(::getsockname, address);
}

int QOXSocket::get_remote_addr(InetAddr& address)
{
    return endAddress(::getpeername, address);
}

int QOXSocket::endAddress(int (*query)(int, sockaddr*, socklen_t*), InetAddr& address)
{
    sockaddr_in end{};
    socklen_t size = sizeof(end);
    // query is getsockname or getpeername, which share a signature. On failure the address is set
    // from zeros, so the result has to be checked first.
    int result = query(handle_, reinterpret_cast<sockaddr*>(&end), &size);
    address.set(&end);
    return result;
}

int QOXSocket::set_option(int level, int name, const void* value, unsigned int length)
{
    return ::setsockopt(handle_, level, name, value, length);
}

int QOXSocket::get_option(int level, int name, void* value, unsigned int* length)
{
    // length is the capacity of value on entry and the size used on return. Without it the
    // capacity passed is 0.
    socklen_t size = length != nullptr ? *length : 0;
    int result = ::getsockopt(handle_, level, name, value, &size);
    if (length != nullptr)
        *length = size;
    return result;
}

bool QOXSocket::set_TcpNoDelay(bool on)
{
    int value = on ? 1 : 0;
    return set_option(IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) == 0;
}

int QOXSocket::set_sndBufSize(int size)
{
    if (size == -1)
        size = defaultSndBufSize;
    // The answer is the size asked for, not the one in force: Linux doubles the value for its own
    // bookkeeping, so 5000 reads back as 10000 where the system limit allows it.
    return set_option(SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) == 0 ? size : -1;
}

bool QOXSocket::set_Tos(bool lowDelay)
{
    int tos = lowDelay ? (IPTOS_LOWDELAY | IPTOS_THROUGHPUT) : 0;
    return set_option(IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) == 0;
}

bool QOXSocket::set_Linger(bool on, int seconds)
{
    linger l{};
    l.l_onoff = on ? 1 : 0;
    // With on true and seconds 0, closing a TCP connection drops unsent data and resets it instead
    // of ending it in order.
    l.l_linger = seconds;
    return set_option(SOL_SOCKET, SO_LINGER, &l, sizeof(l)) == 0;
}

int QOXSocket::connected()
{
    int pending = 0;
    unsigned int length = sizeof(pending);
    // Reading SO_ERROR also clears it, so a failure such as ECONNREFUSED is reported once. While a
    // connect is still under way the answer is 0 too, so ask after write readiness.
    if (get_option(SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
        return errno != 0 ? errno : -1;
    return pending;
}

int QOXSocket::error()
{
    // errno belongs to the calling thread and to its last failed call, so read it before making
    // another one.
    return errno;
}
