/*
 * Plays the server side of one TLS connection on a worker thread while the test drives the client
 * on its own. The constructor prepares the context and the listening socket, then the worker
 * accepts, optionally answers a clear request, does the handshake and exchanges data until it
 * fails or is stopped. Both threads share the request, the received bytes and the send queue under
 * mutex_, and the flags as atomics. Waits are short polls in loops that look at stop_, so the
 * destructor's join returns soon.
 */
#include "net/peer/TlsTestPeer.h"

#include "support/LoopbackSocket.h"

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace netpeer {

TlsTestPeer::TlsTestPeer(const std::string& certFile, const std::string& keyFile, Options options)
    : options_(std::move(options))
{
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        error_ = "cannot load the peer's certificate";
        return;
    }
    if (options_.maxProtocolVersion != 0 && !speakOnlyUpTo(options_.maxProtocolVersion)) {
        error_ = "cannot limit the peer's protocol version";
        return;
    }
    listenFd_ = testsupport::bindLoopback(SOCK_STREAM, port_, options_.receiveBufferSize);
    if (listenFd_ < 0) {
        error_ = "cannot listen on loopback";
        return;
    }
    // Started last, so the worker finds the context, options and socket ready; after an error
    // above there is no thread to join.
    thread_ = std::thread([this] { run(); });
}

bool TlsTestPeer::speakOnlyUpTo(int version)
{
    // At OpenSSL's usual security level the old protocol versions and their suites can be refused
    // even when the version range allows them.
    SSL_CTX_set_security_level(ctx_, 0);
    return SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION) == 1 &&
           SSL_CTX_set_max_proto_version(ctx_, version) == 1 &&
           SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0") == 1;
}

TlsTestPeer::~TlsTestPeer()
{
    // The worker uses ssl_ and fd_ without a lock, so it must have ended before they are freed.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (ssl_)
        SSL_free(ssl_);
    if (fd_ >= 0)
        ::close(fd_);
    if (listenFd_ >= 0)
        ::close(listenFd_);
    SSL_CTX_free(ctx_);
}

std::string TlsTestPeer::clearRequest() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return clearRequest_;
}

std::string TlsTestPeer::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

size_t TlsTestPeer::receivedSize() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
}

void TlsTestPeer::send(const std::string& data)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only queues: the worker writes it after the handshake, so a test may call this at any time.
    outgoing_.push_back(data);
}

void TlsTestPeer::run()
{
    if (!acceptClient())
        return;
    if (options_.clearPhase && !playProxy())
        return;
    if (!handshake())
        return;
    handshakeDone_ = true;
    exchange();
}

bool TlsTestPeer::waitFor(short events, int timeoutMs)
{
    // Until a client is accepted fd_ is -1 and the listening socket is watched instead. A timeout
    // and a poll error both give false.
    pollfd p{fd_ >= 0 ? fd_ : listenFd_, events, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
}

bool TlsTestPeer::acceptClient()
{
    while (!stop_) {
        if (!waitFor(POLLIN, 20))
            continue;
        // The socket becomes non-blocking below, so the TLS calls return with WANT_READ or
        // WANT_WRITE instead of sitting in the kernel where stop_ goes unseen.
        fd_ = ::accept(listenFd_, nullptr, nullptr);
        if (fd_ < 0)
            return false;
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        return true;
    }
    return false;
}

bool TlsTestPeer::playProxy()
{
    std::string request;
    char buffer[512];
    while (!stop_ && request.find("\r\n\r\n") == std::string::npos) {
        if (!waitFor(POLLIN, 20))
            continue;
        // Byte by byte, so that nothing of the TLS handshake behind the request is swallowed.
        ssize_t n = ::recv(fd_, buffer, 1, 0);
        if (n == 0)
            return false;
        if (n > 0)
            request.append(buffer, static_cast<size_t>(n));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clearRequest_ = request;
    }
    // A partial send counts as failure, and MSG_NOSIGNAL keeps a vanished client from raising
    // SIGPIPE.
    return ::send(fd_, options_.clearReply.data(), options_.clearReply.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(options_.clearReply.size());
}

bool TlsTestPeer::handshake()
{
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    while (!stop_) {
        int r = SSL_accept(ssl_);
        if (r == 1)
            return true;
        int err = SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_WANT_READ)
            waitFor(POLLIN, 20);
        else if (err == SSL_ERROR_WANT_WRITE)
            waitFor(POLLOUT, 20);
        else
            return false;
    }
    return false;
}

bool TlsTestPeer::flushOutgoing()
{
    std::string next;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (outgoing_.empty())
            return true;
        // Taken out under the lock but written without it, so the test can queue more while a
        // write waits.
        next = outgoing_.front();
        outgoing_.pop_front();
    }
    size_t sent = 0;
    while (!stop_ && sent < next.size()) {
        int r = SSL_write(ssl_, next.data() + sent, static_cast<int>(next.size() - sent));
        if (r > 0) {
            sent += static_cast<size_t>(r);
            continue;
        }
        // After a WANT result sent is unchanged, so the next SSL_write repeats the same pointer
        // and length, as OpenSSL requires.
        int err = SSL_get_error(ssl_, r);
        if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ)
            return false;
        waitFor(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, 20);
    }
    return true;
}

void TlsTestPeer::exchange()
{
    char buffer[8192];
    while (!stop_) {
        if (!flushOutgoing())
            return;
        // Unread bytes pile up in the socket buffers until the client's sends stall. Queued
        // messages still go out, one per pass, because the flush comes first.
        if (!reading_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        int r = SSL_read(ssl_, buffer, sizeof buffer);
        if (r > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.append(buffer, static_cast<size_t>(r));
            // Reads again without polling: OpenSSL may still hold the rest of a record larger than
            // the buffer, which poll cannot see.
            continue;
        }
        int err = SSL_get_error(ssl_, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
            return;
        waitFor(POLLIN, 10);
    }
}

} // namespace netpeer
