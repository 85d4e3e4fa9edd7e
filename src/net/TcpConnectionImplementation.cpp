#include "net/TcpConnectionImplementation.h"

#include "net/TcpConnectListener.h"
#include "net/TcpConnection.h"
#include "net/TcpConnectionListener.h"
#include "net/TcpConnector.h"
#include "util/NumberFormat.h"
#include "util/QoxAssert.h"
#include "util/TraceFunctor.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace {
const char* const CLASSNAME = "TcpConnection";
using Trace = TraceFunctor<TraceWrapper>;

// Timer arguments telling the two timers apart.
const char CONNECT_TIMEOUT = 0;
const char LOSS_REPORT = 0;

bool wouldBlock(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK;
}
} // namespace

TcpConnectionImplementation::TcpConnectionImplementation(Reactor* reactor, TcpConnector* connector,
                                                         TcpConnectListener* listener, const std::string& id)
    : QOXDescriptorHandler(reactor),
      id_(id + n2s(static_cast<const void*>(this))),
      stream_(QOXSocket::TCP, this),
      connector_(connector),
      connectListener_(listener),
      connectTimer_(reactor, this),
      lossTimer_(reactor, this)
{
    connectTimer_.setTimerName("connect time-out");
    lossTimer_.setTimerName("loss report");
}

TcpConnectionImplementation::TcpConnectionImplementation(Reactor* reactor, int acceptedHandle)
    : QOXDescriptorHandler(reactor),
      id_(n2s(static_cast<const void*>(this))),
      stream_(QOXSocket::TCP, this, acceptedHandle),
      connectTimer_(reactor, this),
      lossTimer_(reactor, this)
{
    log(TLevel::DEBUG, "ctor", "TcpConnection created at " + id_);
}

TcpConnectionImplementation::~TcpConnectionImplementation()
{
    log(TLevel::INFO, "dtor", "Deleting");
}

void TcpConnectionImplementation::log(int level, const char* method, const std::string& text) const
{
    if (Trace::isOn(TGroup::TCP, level))
        Trace::log(TGroup::TCP, level, CLASSNAME, method, id_, text);
}

void TcpConnectionImplementation::logErr(const char* method, const std::string& text, int err) const
{
    Trace::logIdErr(CLASSNAME, method, id_, text, err);
}

void TcpConnectionImplementation::setConnectionListener(TcpConnectionListener* listener)
{
    log(TLevel::INFO, "setListener", "Set listener to " + n2s(static_cast<const void*>(listener)));
    connectionListener_ = listener;
}

void TcpConnectionImplementation::setConnectListener(TcpConnectListener* listener)
{
    log(TLevel::INFO, "setListener", "Set listener to " + n2s(static_cast<const void*>(listener)));
    connectListener_ = listener;
}

bool TcpConnectionImplementation::connect(const InetAddr& address, int sendBufferSize, bool tos, int timeoutSeconds)
{
    log(TLevel::INFO, "connect", "");
    remote_ = address;
    if (state_ != IDLE) {
        log(TLevel::INFO, "connect", "Ignored. Already open");
        QOX_ASSERT(state_ == IDLE);
    }
    state_ = CONNECTING;
    sendBufferSize_ = sendBufferSize;
    tos_ = tos;
    if (stream_.connect(address) != 0 && errno != EINPROGRESS) {
        logErr("connect", "Could not connect ", errno);
        return false;
    }
    log(TLevel::INFO, "connect", "Registering at reactor");
    if (stream_.registerConnKey() < 0) {
        log(TLevel::SEVERE, "connect", "ERROR REGISTERING CONNECT KEY");
        return false;
    }
    // Completion, even an immediate one, is taken from the first writability.
    connectTimer_.start(TimeValue(std::max(timeoutSeconds, 1), 0), Timer::ONCE, &CONNECT_TIMEOUT);
    return true;
}

bool TcpConnectionImplementation::openConnection(int sendBufferSize, bool tos)
{
    log(TLevel::INFO, "open", "");
    if (stream_.get_remote_addr(remote_) != 0) {
        log(TLevel::SEVERE, "open", "ERROR: Could not get remote address (" + n2s(errno) + ")");
        return false;
    }
    if (sendBufferSize <= 0)
        sendBufferSize = QOXSocket::getSndBufSize();
    tos_ = tos;
    id_ = remote_.get_host_addr_port() + "/" + n2s(getLocalPort());
    stream_.set_TcpNoDelay(false);
    sendBufferSize_ = stream_.set_sndBufSize(sendBufferSize);
    if (sendBufferSize_ < 0)
        log(TLevel::SEVERE, "open", "ERROR setting SNDBUF socketoption");
    if (!stream_.set_Tos(tos))
        log(TLevel::SEVERE, "open", "ERROR setting TOS Bits");
    if (!stream_.set_Linger(false, 0))
        logErr("open", "ERROR setting Dont Linger option", errno);
    state_ = OPEN;
    return true;
}

void TcpConnectionImplementation::start()
{
    // A closed connection has nothing left to read.
    if (state_ != OPEN && state_ != HALTED)
        return;
    if (stream_.registerReadKey() < 0) {
        log(TLevel::SEVERE, "start", "ERROR registering connection key " + n2s(stream_.get_handle()));
        close();
    }
}

void TcpConnectionImplementation::stop()
{
    log(TLevel::INFO, "stop", "Stopping connection");
    stream_.unregisterReadKey();
}

bool TcpConnectionImplementation::setTcpNoDelay(bool on)
{
    log(TLevel::INFO, "setTcpNoDelay", on ? "Yes" : "No");
    return stream_.set_TcpNoDelay(on);
}

int TcpConnectionImplementation::getLocalPort()
{
    InetAddr local;
    return stream_.get_local_addr(local) == 0 ? local.hport() : 0;
}

bool TcpConnectionImplementation::send(const char* data, int length)
{
    if (state_ != OPEN) {
        log(TLevel::SEVERE, "send", "API ERROR: Not allowed to call send() when halted");
        return false;
    }
    QOX_ASSERT(remaining() == 0);
    if (length <= 0)
        return true;
    ssize_t sent = stream_.send(data, static_cast<unsigned long>(length));
    if (sent == length)
        return true;
    if (sent >= 0) {
        log(TLevel::SEVERE, "send", "Could only send " + n2s(sent) + " out of " + n2s(length) + " bytes");
        keepRemainder(data + sent, length - static_cast<int>(sent));
        return false;
    }
    int err = errno;
    if (wouldBlock(err)) {
        log(TLevel::SEVERE, "send", "Congested");
        keepRemainder(data, length);
        return false;
    }
    log(TLevel::SEVERE, "send", "Failed to send (" + n2s(err) + ")");
    takeDownAfterSendError();
    return false;
}

void TcpConnectionImplementation::keepRemainder(const char* data, int length)
{
    pending_.keep(data, length);
    state_ = HALTED;
    if (stream_.registerWriteKey() < 0) {
        // The remainder could never be written.
        log(TLevel::SEVERE, "send", "ERROR registering write key " + n2s(stream_.get_handle()));
        pending_.clear();
        state_ = OPEN;
        takeDownAfterSendError();
    }
}

void TcpConnectionImplementation::takeDownAfterSendError()
{
    close();
    lossTimer_.start(TimeValue::zero, Timer::ONCE, &LOSS_REPORT);
}

void TcpConnectionImplementation::reportLoss()
{
    if (connectionListener_ != nullptr && owner_ != nullptr)
        connectionListener_->onConnectionLost(owner_); // may delete the connection
}

void TcpConnectionImplementation::onTimeout(const void* arg)
{
    if (arg == &LOSS_REPORT) {
        reportLoss();
        return;
    }
    log(TLevel::WARNING, "handle_timeout", "Connect timed out");
    failConnect(-1);
}

void TcpConnectionImplementation::failConnect(int error)
{
    QOX_ASSERT(state_ == CONNECTING);
    QOX_ASSERT(connectListener_);
    log(TLevel::WARNING, "connect", "Could not complete connection (" + n2s(error) + ")");
    stream_.unregisterAll();
    connectTimer_.cancel();
    connectListener_->onConnectFailed(connector_); // may delete the connector and this
}

void TcpConnectionImplementation::completeConnect()
{
    stream_.unregisterConnKey();
    int pending = stream_.connected();
    if (pending != 0) {
        failConnect(pending);
        return;
    }
    if (!openConnection(sendBufferSize_, tos_)) {
        state_ = CONNECTING;
        failConnect(errno);
        return;
    }
    log(TLevel::INFO, "handle_output", "Successful Connect");
    owner_ = new TcpConnection(this);
    connectTimer_.cancel();
    state_ = OPEN;
    QOX_ASSERT(connectListener_);
    TcpConnector* connector = connector_;
    connectListener_->onConnect(owner_);
    // Still alive here even if the user deleted the connection: we are inside a dispatch.
    connector_ = nullptr;
    connectListener_ = nullptr;
    if (connector != nullptr) {
        connector->release();
        delete connector;
    }
}

int TcpConnectionImplementation::sendRemaining()
{
    log(TLevel::INFO, "sendRemaining", "");
    if (remaining() == 0) {
        log(TLevel::SEVERE, "sendRemaining", "No remaining data ?????????????????????????????????");
        return 0;
    }
    log(TLevel::INFO, "sendRemaining", "Trying to send remaining data");
    int rest = remaining();
    ssize_t sent = stream_.send(pending_.data(), static_cast<unsigned long>(rest));
    if (sent < 0)
        return ++writeFailures_ < MAX_WRITE_FAILURES ? -1 : -2;
    writeFailures_ = 0;
    if (sent == 0) {
        log(TLevel::SEVERE, "sendRemaining", "Could not send remaining packet. Zero sent. Will try again");
        return -1;
    }
    if (sent == rest) {
        pending_.clear();
        return 0;
    }
    log(TLevel::SEVERE, "sendRemaining", "Could only send " + n2s(sent) + " out of " + n2s(rest) + " remaining bytes");
    pending_.written(static_cast<int>(sent));
    return -1;
}

void TcpConnectionImplementation::resume()
{
    int result = sendRemaining();
    if (result == -1)
        return;
    if (result == 0) {
        stream_.unregisterWriteKey();
        state_ = OPEN;
        if (connectionListener_ != nullptr)
            connectionListener_->onResumed(owner_);
        return;
    }
    log(TLevel::WARNING, "handle_output", "Last 10 write attempts failed. Taking down connection");
    pending_.clear();
    state_ = OPEN; // so that close shuts it down rather than purging
    close();
    if (connectionListener_ != nullptr)
        connectionListener_->onConnectionLost(owner_);
}

void TcpConnectionImplementation::finishPurge(int result)
{
    if (result == -1)
        return;
    log(TLevel::INFO, "handle_output",
        result == 0 ? "Connection purged - Now closing" : "Failed to purge - Now closing");
    pending_.clear();
    state_ = OPEN;
    close();
    releaseIfUnowned();
}

int TcpConnectionImplementation::handle_output(QOXDescriptor* d)
{
    QOX_ASSERT(d == &stream_);
    log(TLevel::INFO, "handle_output", "");
    switch (state_) {
    case CONNECTING:
        completeConnect();
        break;
    case HALTED:
        resume();
        break;
    case PURGING:
        finishPurge(sendRemaining());
        break;
    default:
        break;
    }
    return 0;
}

int TcpConnectionImplementation::handle_input(QOXDescriptor* d)
{
    QOX_ASSERT(d == &stream_);
    QOX_ASSERT(state_ == OPEN || state_ == HALTED);
    for (;;) {
        ssize_t n = stream_.recv(receiveArea_, RECEIVE_AREA);
        if (n > 0) {
            if (connectionListener_ != nullptr)
                connectionListener_->onInput(owner_, receiveArea_, static_cast<int>(n));
            // Stopped, closed or deleted by the listener: not one more read.
            if (n < RECEIVE_AREA || !stream_.rd_set())
                return 0;
            continue;
        }
        if (n == 0) {
            log(TLevel::INFO, "handle_input", "Connection closed notification");
        } else {
            int err = errno;
            if (wouldBlock(err))
                return 0;
            logErr("handle_input", "Error during reception", err);
        }
        close();
        if (connectionListener_ != nullptr)
            connectionListener_->onConnectionLost(owner_);
        return 0;
    }
}

int TcpConnectionImplementation::handle_excpt(QOXDescriptor* d)
{
    QOX_ASSERT(d == &stream_);
    return 0;
}

int TcpConnectionImplementation::handle_error(QOXDescriptor* d, unsigned int)
{
    QOX_ASSERT(d == &stream_);
    close();
    if (owner_ != nullptr && connectionListener_ != nullptr)
        connectionListener_->onConnectionLost(owner_);
    else if (connector_ != nullptr && connectListener_ != nullptr)
        connectListener_->onConnectFailed(connector_);
    return 0;
}

int TcpConnectionImplementation::handle_close(QOXDescriptor* d, unsigned int)
{
    QOX_ASSERT(d == &stream_);
    if (state_ == DESTROYED)
        delete this;
    return 0;
}

void TcpConnectionImplementation::close()
{
    log(TLevel::INFO, "close", "Closing connection");
    switch (state_) {
    case HALTED:
        log(TLevel::INFO, "destroy", "Close received with remaining data (" + n2s(remaining()) + ") - Purging first\n");
        stream_.unregisterReadKey();
        state_ = PURGING;
        break;
    case CONNECTING:
    case OPEN:
    case PURGING:
        stream_.unregisterAll();
        if (stream_.shutdown(SHUT_WR) != 0)
            logErr("close", "Shutdown failed ", errno);
        connectTimer_.cancel();
        state_ = IDLE;
        break;
    case IDLE:
    case DESTROYED:
        break;
    }
}

void TcpConnectionImplementation::destroy()
{
    ownerGone_ = true;
    connectionListener_ = nullptr;
    lossTimer_.cancel();
    if (state_ == PURGING)
        return; // the purge ends in the release
    close();
    if (state_ == PURGING)
        return;
    releaseIfUnowned();
}

void TcpConnectionImplementation::releaseIfUnowned()
{
    // A connection closed by a user who keeps its facade stays until the facade is deleted.
    if (!ownerGone_)
        return;
    if (stream_.canDelete())
        delete this;
    else
        state_ = DESTROYED; // freed by handle_close after the dispatch pass
}
