/*
 * Runs one non-blocking TCP stream as a state machine that the reactor's callbacks drive. An
 * outgoing stream begins in connect() and is finished by the first writability in handle_output();
 * an accepted one enters OPEN directly through openConnection(). Input flows from handle_input()
 * to the listener once start() has registered the read key. A send() that the socket cannot take
 * in full leaves its rest in pending_ and the state HALTED; handle_output() then writes it out,
 * ending in onResumed or, after close(), in the shutdown. Listeners may delete the connection
 * inside a callback, so destroy() leaves the freeing to release_.
 */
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
using State = TcpConnectionImplementation::State;

// PURGING is entered only from HALTED and left only for IDLE, so a connection closed with unsent
// bytes cannot return to sending. IDLE to OPEN is the way of an accepted handle, which has no
// CONNECTING phase. IDLE to IDLE is not listed, so unwatch() must not run on an idle connection.
const std::initializer_list<std::pair<State, State>> ALLOWED_MOVES = {
    {State::IDLE, State::CONNECTING}, {State::IDLE, State::OPEN},   {State::CONNECTING, State::OPEN},
    {State::CONNECTING, State::IDLE}, {State::OPEN, State::HALTED}, {State::OPEN, State::IDLE},
    {State::HALTED, State::OPEN},     {State::HALTED, State::IDLE}, {State::HALTED, State::PURGING},
    {State::PURGING, State::IDLE},
};

bool wouldBlock(int err)
{
    // POSIX lets the two codes differ, so both are tested.
    return err == EAGAIN || err == EWOULDBLOCK;
}
} // namespace

// The object's address is appended to the id, which keeps connections with equal ids apart in the
// traces. state_ is handed a pointer to id_, which is declared before it and so outlives it.
TcpConnectionImplementation::TcpConnectionImplementation(Reactor* reactor, TcpConnector* connector,
                                                         TcpConnectListener* listener, const std::string& id)
    : QOXDescriptorHandler(reactor),
      id_(id + n2s(static_cast<const void*>(this))),
      stream_(QOXSocket::TCP, this),
      connector_(connector),
      connectListener_(listener),
      state_(IDLE, stateName, ALLOWED_MOVES, TGroup::TCP, CLASSNAME, &id_)
{
    connectTimer_.setTimerName("connect time-out");
}

// connector_ and connectListener_ stay null, so handle_error() finds no connect to report as
// failed. The state remains IDLE until openConnection() is called, although the handle is already
// accepted.
TcpConnectionImplementation::TcpConnectionImplementation(Reactor* reactor, int acceptedHandle)
    : QOXDescriptorHandler(reactor),
      id_(n2s(static_cast<const void*>(this))),
      stream_(QOXSocket::TCP, this, acceptedHandle),
      state_(IDLE, stateName, ALLOWED_MOVES, TGroup::TCP, CLASSNAME, &id_)
{
    VDC_TRACE(TGroup::TCP, TLevel::DEBUG, "ctor", id_, "TcpConnection created at " + id_);
}

TcpConnectionImplementation::~TcpConnectionImplementation()
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "dtor", id_, "Deleting");
}

const char* TcpConnectionImplementation::stateName(State s)
{
    // Indexed by the enum's value, so the order must follow State: HALTED is 3 and takes the
    // fourth name.
    static const char* const names[] = {"IDLE", "CONNECTING", "OPEN", "HALTED", "PURGING"};
    return names[s];
}

// Null is allowed: each report checks for it first. Input that arrives without a listener is read
// and dropped.
void TcpConnectionImplementation::setConnectionListener(TcpConnectionListener* listener)
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "setListener", id_,
              "Set listener to " + n2s(static_cast<const void*>(listener)));
    connectionListener_ = listener;
}

// Must not be null while a connect is under way: completeConnect() and failConnect() assert it
// before they report.
void TcpConnectionImplementation::setConnectListener(TcpConnectListener* listener)
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "setListener", id_,
              "Set listener to " + n2s(static_cast<const void*>(listener)));
    connectListener_ = listener;
}

// True means only that a connect is under way; its outcome comes later through handle_output(),
// handle_error() or onTimeout().
bool TcpConnectionImplementation::connect(const InetAddr& address, int sendBufferSize, bool tos, int timeoutSeconds)
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "connect", id_, "");
    remote_ = address;
    if (!state_.is(IDLE)) {
        VDC_TRACE(TGroup::TCP, TLevel::INFO, "connect", id_, "Ignored. Already open");
        QOX_ASSERT(state_.is(IDLE));
    }
    // No descriptor to connect with: say why, and stay idle, so that closing touches no socket.
    if (!stream_.valid()) {
        const int err = stream_.openError();
        Trace::logIdErr(CLASSNAME, "connect", id_, "ERROR: No socket to connect with: ", err);
        // Set again because the logging call in between may have changed it.
        errno = err;
        return false;
    }
    // A false return below this point leaves the state at CONNECTING; close() or destroy() brings
    // it back to IDLE.
    state_.moveTo(CONNECTING);
    // Kept for completeConnect(), which passes both values to openConnection() once the stream is
    // up.
    sendBufferSize_ = sendBufferSize;
    tos_ = tos;
    // EINPROGRESS is the normal answer of a non-blocking connect, not a failure.
    if (stream_.connect(address) != 0 && errno != EINPROGRESS) {
        const int err = errno;
        Trace::logIdErr(CLASSNAME, "connect", id_, "Could not connect ", err);
        errno = err; // the caller's report names it
        return false;
    }
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "connect", id_, "Registering at reactor");
    if (stream_.registerConnKey() < 0) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "connect", id_, "ERROR REGISTERING CONNECT KEY");
        return false;
    }
    // Completion, even an immediate one, is taken from the first writability.
    connectTimer_.start(TimeValue(std::max(timeoutSeconds, 1), 0), Timer::ONCE, nullptr);
    return true;
}

bool TcpConnectionImplementation::openConnection(int sendBufferSize, bool tos)
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "open", id_, "");
    // This check comes before the move to OPEN, so on failure completeConnect() can still call
    // failConnect(), which asserts CONNECTING.
    if (stream_.get_remote_addr(remote_) != 0) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "open", id_, "ERROR: Could not get remote address (" + n2s(errno) + ")");
        return false;
    }
    if (sendBufferSize <= 0)
        sendBufferSize = QOXSocket::getSndBufSize();
    tos_ = tos;
    // Replaces the id given so far, so an id meant to last has to be set after the connection is
    // open.
    id_ = remote_.get_host_addr_port() + "/" + n2s(getLocalPort());
    stream_.set_TcpNoDelay(false);
    // The socket options are best effort: a refused one is traced and the connection opens all the
    // same.
    sendBufferSize_ = stream_.set_sndBufSize(sendBufferSize);
    if (sendBufferSize_ < 0)
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "open", id_, "ERROR setting SNDBUF socketoption");
    if (!stream_.set_Tos(tos))
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "open", id_, "ERROR setting TOS Bits");
    if (!stream_.set_Linger(false, 0))
        Trace::logIdErr(CLASSNAME, "open", id_, "ERROR setting Dont Linger option", errno);
    state_.moveTo(OPEN);
    return true;
}

// Also takes up reading again after stop(). HALTED is accepted because a waiting remainder blocks
// only sending, not input.
void TcpConnectionImplementation::start()
{
    // A closed connection has nothing left to read.
    if (!state_.is(OPEN) && !state_.is(HALTED))
        return;
    if (stream_.registerReadKey() < 0) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "start", id_,
                  "ERROR registering connection key " + n2s(stream_.get_handle()));
        close();
    }
}

// Ends only the reading; a kept remainder is still written. Called from within onInput, it also
// ends the loop in handle_input(), which checks the read key after each full chunk.
void TcpConnectionImplementation::stop()
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "stop", id_, "Stopping connection");
    stream_.unregisterReadKey();
}

// openConnection() switches the option off, so a setting made before the connection is open is
// lost.
bool TcpConnectionImplementation::setTcpNoDelay(bool on)
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "setTcpNoDelay", id_, on ? "Yes" : "No");
    return stream_.set_TcpNoDelay(on);
}

int TcpConnectionImplementation::getLocalPort()
{
    InetAddr local;
    return stream_.get_local_addr(local) == 0 ? local.hport() : 0;
}

bool TcpConnectionImplementation::send(const char* data, int length)
{
    if (!state_.is(OPEN)) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "send", id_, "API ERROR: Not allowed to call send() when halted");
        return false;
    }
    // Only one remainder can be kept. OPEN implies that there is none, since resume() returns to
    // OPEN only after the last byte is written.
    QOX_ASSERT(remaining() == 0);
    if (length <= 0)
        return true;
    ssize_t sent = stream_.send(data, static_cast<unsigned long>(length));
    if (sent == length)
        return true;
    if (sent >= 0) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "send", id_,
                  "Could only send " + n2s(sent) + " out of " + n2s(length) + " bytes");
        // Of 1000 bytes with 600 sent, the 400 from data + 600 are kept. The caller must not send
        // them again.
        keepRemainder(data + sent, length - static_cast<int>(sent));
        return false;
    }
    int err = errno;
    if (wouldBlock(err)) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "send", id_, "Congested");
        // Nothing was taken, so the whole block becomes the remainder.
        keepRemainder(data, length);
        return false;
    }
    VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "send", id_, "Failed to send (" + n2s(err) + ")");
    takeDownAfterSendError();
    return false;
}

void TcpConnectionImplementation::keepRemainder(const char* data, int length)
{
    // Registered before anything is kept: on failure the state is still OPEN, so close() shuts
    // down at once instead of waiting in PURGING for a writability that never comes.
    if (stream_.registerWriteKey() < 0) {
        // The remainder could never be written.
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "send", id_, "ERROR registering write key " + n2s(stream_.get_handle()));
        takeDownAfterSendError();
        return;
    }
    pending_.keep(data, length);
    state_.moveTo(HALTED);
}

// The listener is told from a later pass, so it cannot delete the connection while send() is still
// running. destroy() cancels the report if the owner lets go first.
void TcpConnectionImplementation::takeDownAfterSendError()
{
    close();
    lossReport_.schedule();
}

void TcpConnectionImplementation::reportLoss()
{
    if (connectionListener_ != nullptr && owner_ != nullptr)
        connectionListener_->onConnectionLost(owner_); // may delete the connection
}

void TcpConnectionImplementation::onTimeout(const void*)
{
    VDC_TRACE(TGroup::TCP, TLevel::WARNING, "handle_timeout", id_, "Connect timed out");
    // -1 stands for the time-out in the trace; the listener is given no error code.
    failConnect(-1);
}

void TcpConnectionImplementation::failConnect(int error)
{
    QOX_ASSERT(state_.is(CONNECTING));
    QOX_ASSERT(connectListener_);
    VDC_TRACE(TGroup::TCP, TLevel::WARNING, "connect", id_, "Could not complete connection (" + n2s(error) + ")");
    // Key and timer go before the callback, so neither can report the same connect a second time.
    // Nothing may touch members after the callback.
    stream_.unregisterAll();
    connectTimer_.cancel();
    connectListener_->onConnectFailed(connector_); // may delete the connector and this
}

void TcpConnectionImplementation::completeConnect()
{
    stream_.unregisterConnKey();
    // Writability alone does not mean success: a refused connect makes the socket writable too, so
    // its pending error decides.
    int pending = stream_.connected();
    if (pending != 0) {
        failConnect(pending);
        return;
    }
    if (!openConnection(sendBufferSize_, tos_)) {
        failConnect(errno);
        return;
    }
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "handle_output", id_, "Successful Connect");
    // The facade is created only now and belongs to the listener from onConnect on. Until then
    // owner_ is null, which steers handle_error() to the connect listener.
    owner_ = new TcpConnection(this);
    connectTimer_.cancel();
    QOX_ASSERT(connectListener_);
    TcpConnector* connector = connector_;
    connectListener_->onConnect(owner_);
    // Still alive here even if the user deleted the connection: we are inside a dispatch.
    connector_ = nullptr;
    connectListener_ = nullptr;
    // release() must come before the delete: it clears the connector's pointer, so that its
    // destructor does not destroy this object.
    if (connector != nullptr) {
        connector->release();
        delete connector;
    }
}

// Returns 0 when nothing is left, -1 when the next writability should try again, and -2 when the
// failures in a row have reached the limit.
int TcpConnectionImplementation::sendRemaining()
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "sendRemaining", id_, "");
    if (remaining() == 0) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "sendRemaining", id_,
                  "No remaining data ?????????????????????????????????");
        return 0;
    }
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "sendRemaining", id_, "Trying to send remaining data");
    int rest = remaining();
    ssize_t sent = stream_.send(pending_.data(), static_cast<unsigned long>(rest));
    // With a limit of 11, the first ten failures give -1 and the eleventh gives -2. A send that
    // returns zero or more starts the count afresh.
    if (sent < 0)
        return ++writeFailures_ < MAX_WRITE_FAILURES ? -1 : -2;
    writeFailures_ = 0;
    if (sent == 0) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "sendRemaining", id_,
                  "Could not send remaining packet. Zero sent. Will try again");
        return -1;
    }
    if (sent == rest) {
        pending_.clear();
        return 0;
    }
    VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "sendRemaining", id_,
              "Could only send " + n2s(sent) + " out of " + n2s(rest) + " remaining bytes");
    // With 400 bytes waiting and 150 sent, the next call starts at the remaining 250.
    pending_.written(static_cast<int>(sent));
    return -1;
}

void TcpConnectionImplementation::resume()
{
    int result = sendRemaining();
    if (result == -1)
        return;
    if (result == 0) {
        // Writability is of no more interest; a socket with room would otherwise keep calling
        // handle_output().
        stream_.unregisterWriteKey();
        // Moved before the callback, so that the listener may call send() inside onResumed and
        // even halt again.
        state_.moveTo(OPEN);
        if (connectionListener_ != nullptr)
            connectionListener_->onResumed(owner_);
        return;
    }
    VDC_TRACE(TGroup::TCP, TLevel::WARNING, "handle_output", id_,
              "Last 10 write attempts failed. Taking down connection");
    // Given up for good: the rest is dropped and the state goes to IDLE before the listener hears
    // of the loss.
    pending_.clear();
    shutDown();
    if (connectionListener_ != nullptr)
        connectionListener_->onConnectionLost(owner_);
}

// Both success and giving up end the purge. No listener is told; the object is freed here if its
// owner has already gone.
void TcpConnectionImplementation::finishPurge(int result)
{
    if (result == -1)
        return;
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "handle_output", id_,
              result == 0 ? "Connection purged - Now closing" : "Failed to purge - Now closing");
    pending_.clear();
    shutDown();
    releaseIfUnowned();
}

int TcpConnectionImplementation::handle_output(QOXDescriptor* d)
{
    QOX_ASSERT(d == &stream_);
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "handle_output", id_, "");
    switch (state_.get()) {
    case CONNECTING:
        completeConnect();
        break;
    case HALTED:
        resume();
        break;
    case PURGING:
        finishPurge(sendRemaining());
        break;
    // In OPEN and IDLE nothing waits to be written, so the event is ignored.
    default:
        break;
    }
    return 0;
}

int TcpConnectionImplementation::handle_input(QOXDescriptor* d)
{
    QOX_ASSERT(d == &stream_);
    QOX_ASSERT(state_.is(OPEN) || state_.is(HALTED));
    for (;;) {
        // A full chunk suggests more is waiting, so the loop reads on: 5000 waiting bytes come as
        // 3900 and then 1100, and the short chunk ends it.
        ssize_t n = stream_.recv(receiveArea_, RECEIVE_AREA);
        if (n > 0) {
            if (connectionListener_ != nullptr)
                connectionListener_->onInput(owner_, receiveArea_, static_cast<int>(n));
            // Stopped, closed or deleted by the listener: not one more read.
            if (n < RECEIVE_AREA || !stream_.rd_set())
                return 0;
            continue;
        }
        if (n == 0 && writeOnAfterInputEnds_) {
            VDC_TRACE(TGroup::TCP, TLevel::INFO, "handle_input", id_, "Input ended, writing on");
            // At the end of input the socket stays readable, so without this the reactor would
            // call again and again.
            stream_.unregisterReadKey();
            if (connectionListener_ != nullptr)
                connectionListener_->onInputEnded(owner_); // may delete the connection
            return 0;
        }
        if (n == 0) {
            VDC_TRACE(TGroup::TCP, TLevel::INFO, "handle_input", id_, "Connection closed notification");
        } else {
            int err = errno;
            if (wouldBlock(err))
                return 0;
            Trace::logIdErr(CLASSNAME, "handle_input", id_, "Error during reception", err);
        }
        // Closed before the report, so the listener finds the connection already ended. If it was
        // HALTED, the remainder is still purged.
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
    // owner_ tells the two phases apart: with a facade this is a lost connection, before that a
    // failed connect.
    if (owner_ != nullptr && connectionListener_ != nullptr)
        connectionListener_->onConnectionLost(owner_);
    else if (connector_ != nullptr && connectListener_ != nullptr)
        connectListener_->onConnectFailed(connector_);
    return 0;
}

int TcpConnectionImplementation::handle_close(QOXDescriptor* d, unsigned int)
{
    QOX_ASSERT(d == &stream_);
    return 0;
}

void TcpConnectionImplementation::close()
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "close", id_, "Closing connection");
    switch (state_.get()) {
    case HALTED:
        VDC_TRACE(TGroup::TCP, TLevel::INFO, "destroy", id_,
                  "Close received with remaining data (" + n2s(remaining()) + ") - Purging first\n");
        // Only reading ends; the write key stays registered, since its writability is what drives
        // the purge.
        stream_.unregisterReadKey();
        state_.moveTo(PURGING);
        break;
    case CONNECTING:
    case OPEN:
    // A second close() during a purge does not wait: it shuts down without writing the rest.
    case PURGING:
        shutDown();
        break;
    case IDLE:
        break;
    }
}

bool TcpConnectionImplementation::shutdownOutput()
{
    // Refused while HALTED, because the kept bytes could no longer be sent after the shutdown.
    if (!state_.is(OPEN) || outputShut_)
        return false;
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "shutdownOutput", id_, "Ending output, reading on");
    if (stream_.shutdown(SHUT_WR) != 0) {
        Trace::logIdErr(CLASSNAME, "shutdownOutput", id_, "Shutdown failed ", errno);
        return false;
    }
    outputShut_ = true;
    return true;
}

void TcpConnectionImplementation::abort()
{
    // Only these two states hold a remainder; in the others there is nothing to drop and a plain
    // close() will do.
    if (!state_.is(HALTED) && !state_.is(PURGING)) {
        close();
        return;
    }
    VDC_TRACE(TGroup::TCP, TLevel::WARNING, "abort", id_,
              "Dropping " + n2s(remaining()) + " bytes the peer did not take");
    pending_.clear();
    // A FIN would wait behind what the socket still holds; a reset frees it now.
    if (!stream_.set_Linger(true, 0))
        Trace::logIdErr(CLASSNAME, "abort", id_, "ERROR setting linger option", errno);
    unwatch();
}

// Ends the connection whatever remains unwritten.
void TcpConnectionImplementation::shutDown()
{
    // Unregistering first means no further event reaches a stream that is being ended. The
    // shutdown needs no state, only the socket.
    unwatch();
    // Once the output is shut the far end may have closed too, and a second shutdown fails.
    if (!outputShut_ && stream_.valid() && stream_.shutdown(SHUT_WR) != 0)
        Trace::logIdErr(CLASSNAME, "close", id_, "Shutdown failed ", errno);
}

void TcpConnectionImplementation::unwatch()
{
    stream_.unregisterAll();
    connectTimer_.cancel();
    // Every caller comes from a state other than IDLE, as the allowed moves require.
    state_.moveTo(IDLE);
}

void TcpConnectionImplementation::destroy()
{
    // Set before close(), because a purge started there ends later in finishPurge(), which frees
    // the object only if this flag is set.
    ownerGone_ = true;
    // From here the facade is going away, so no callback may name it again, not even during a
    // purge.
    connectionListener_ = nullptr;
    lossReport_.cancel();
    // A purge under way (closed while halted) ends in the release; closing again would drop
    // what it still has to write.
    if (!state_.is(PURGING))
        close();
    // HALTED has just become PURGING through close(); finishPurge() does the release when the
    // remainder is out or given up.
    if (state_.is(PURGING))
        return;
    releaseIfUnowned();
}

void TcpConnectionImplementation::releaseIfUnowned()
{
    // A connection closed by a user who keeps its facade stays until the facade is deleted.
    if (ownerGone_)
        release_.release();
}
