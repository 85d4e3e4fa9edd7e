/*
 * Runs a listening socket on the reactor: open binds, listens and registers it, and each readiness
 * report then brings handle_input, which accepts one handle, wraps it in a TcpConnection and gives
 * that to the listener. When descriptors or memory run out, pauseAccepting takes the socket off
 * the reactor and a timer brings it back through onTimeout. The state moves one way, from IDLE to
 * OPEN to CLOSED. The owner may let go from inside onAccept, so destroy leaves the freeing to
 * release_.
 */
#include "net/TcpAcceptorImplementation.h"

#include "net/TcpAcceptListener.h"
#include "net/TcpConnection.h"
#include "net/TcpConnectionImplementation.h"
#include "util/NumberFormat.h"
#include "util/QoxAssert.h"
#include "util/TraceFunctor.h"

#include <cerrno>

namespace {
// No descriptor or no memory for one: accepting again at once fails alike.
bool outOfResources(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

const char* const CLASSNAME = "TcpAcceptor";
const char* const ACCEPT_METHOD = "Connect (handle_input)";
using State = TcpAcceptorImplementation::State;

// No move leads out of CLOSED, which makes open refuse after a close. A failed bind makes no move,
// so open may be tried again from IDLE.
const std::initializer_list<std::pair<State, State>> ALLOWED_MOVES = {
    {State::IDLE, State::OPEN},
    {State::OPEN, State::CLOSED},
};
} // namespace

TcpAcceptorImplementation::TcpAcceptorImplementation(Reactor* reactor, TcpAcceptListener* listener, std::string id,
                                                     int backlog)
    : QOXDescriptorHandler(reactor),
      id_(std::move(id)),
      acceptor_(QOXSocket::TCP, this),
      listener_(listener),
      state_(IDLE, stateName, ALLOWED_MOVES, TGroup::TCP, CLASSNAME, &id_),
      backlog_(backlog),
      resumeTimer_(reactor, this),
      release_([this] { delete this; }, &acceptor_)
{
    resumeTimer_.setTimerName("accept pause");
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "ctor", id_, "Created");
}

const char* TcpAcceptorImplementation::stateName(State s)
{
    static const char* const names[] = {"IDLE", "OPEN", "CLOSED"};
    return names[s];
}

// Always answers false, so open can return the call directly. The error number comes in as an
// argument, read from errno before tracing or closing can change it.
bool TcpAcceptorImplementation::failOpen(const char* what, int err, bool closeSocket)
{
    VDC_TRACE(TGroup::TCP, TLevel::WARNING, "open", id_, std::string(what) + " (" + n2s(err) + ")");
    if (closeSocket)
        acceptor_.close();
    return false;
}

bool TcpAcceptorImplementation::open(const InetAddr& address, int sendBufferSize, bool tos)
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "open", id_, "");
    if (!state_.is(IDLE)) {
        VDC_TRACE(TGroup::TCP, TLevel::INFO, "open", id_, "ERROR: Wrong state");
        return false;
    }
    sendBufferSize_ = sendBufferSize;
    tos_ = tos;
    if (acceptor_.bind(address) != 0)
        return failOpen("Bind failed", errno, false);
    InetAddr bound;
    if (acceptor_.get_local_addr(bound) != 0)
        return failOpen("No local address", errno, false);
    // Only the port is taken from the bound address: with port 0 asked for and 40123 chosen,
    // local_ holds the requested host with port 40123.
    local_ = address;
    local_.hport(bound.hport());
    if (acceptor_.listen(backlog_) != 0)
        return failOpen("Listen failed", errno, true);
    if (acceptor_.registerAcceptKey() < 0)
        return failOpen("Can not register", errno, true);
    state_.moveTo(OPEN);
    return true;
}

int TcpAcceptorImplementation::handle_input(QOXDescriptor* d)
{
    QOX_ASSERT(d == &acceptor_);
    VDC_TRACE(TGroup::TCP, TLevel::INFO, ACCEPT_METHOD, id_, "");
    InetAddr peer;
    int handle = acceptor_.accept(&peer);
    if (handle < 0) {
        // Copied at once, since building and writing the trace may change errno. EAGAIN and
        // EWOULDBLOCK mean that no connection is waiting any more, which is no error and is not
        // logged.
        int err = errno;
        if (outOfResources(err))
            pauseAccepting(err);
        else if (err != EAGAIN && err != EWOULDBLOCK)
            VDC_TRACE(TGroup::TCP, TLevel::INFO, ACCEPT_METHOD, id_, "Could not accept connection (" + n2s(err) + ")");
        return 0;
    }
    // The first accept that succeeds ends the shortage, and clearing the flag lets the next one be
    // logged again.
    if (shortageLogged_) {
        shortageLogged_ = false;
        VDC_TRACE(TGroup::TCP, TLevel::WARNING, ACCEPT_METHOD, id_, "Accepting connections again");
    }
    auto* impl = new TcpConnectionImplementation(reactor(), handle);
    TcpConnection* connection = new TcpConnection(impl);
    impl->owner(connection);
    if (!impl->openConnection(sendBufferSize_, tos_) || listener_ == nullptr) {
        VDC_TRACE(TGroup::TCP, TLevel::INFO, ACCEPT_METHOD, id_, "Could not open connection");
        // Deleting the connection also destroys impl, through TcpConnection's destructor, so impl
        // needs no delete of its own.
        delete connection;
        return 0;
    }
    listener_->onAccept(connection); // the listener owns it now; it may delete this acceptor
    return 0;
}

void TcpAcceptorImplementation::pauseAccepting(int err)
{
    if (!shortageLogged_) {
        shortageLogged_ = true;
        VDC_TRACE(TGroup::TCP, TLevel::WARNING, ACCEPT_METHOD, id_,
                  "Could not accept connection (" + n2s(err) + "): out of descriptors, accepting again every " +
                      n2s(ACCEPT_PAUSE_MS) + " ms until one is free");
    }
    acceptor_.unregisterAll();
    // Runs once, so each failed try starts the next pause itself: a shortage of one second gives
    // about ten tries but one warning.
    resumeTimer_.start(TimeValue::fromMsec(ACCEPT_PAUSE_MS), Timer::ONCE, nullptr);
}

void TcpAcceptorImplementation::onTimeout(const void*)
{
    // If registering fails, another pause follows; otherwise the acceptor would stay open without
    // ever hearing of a connection again.
    if (state_.is(OPEN) && acceptor_.registerAcceptKey() < 0)
        pauseAccepting(errno);
}

void TcpAcceptorImplementation::close()
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "close", id_, "");
    if (!state_.is(OPEN)) {
        VDC_TRACE(TGroup::TCP, TLevel::INFO, "close", id_, "Is not open");
        return;
    }
    // A pause may be running. Its timer must not fire later and register a socket that has been
    // closed.
    resumeTimer_.cancel();
    acceptor_.unregisterAll();
    acceptor_.close();
    state_.moveTo(CLOSED);
}

// Works in any state. The listener is dropped first so that nothing more is handed to it, and the
// release comes last because it may delete this object at once.
void TcpAcceptorImplementation::destroy()
{
    listener_ = nullptr;
    resumeTimer_.cancel();
    if (state_.is(OPEN))
        close();
    release_.release();
}

int TcpAcceptorImplementation::handle_close(QOXDescriptor* d, unsigned int)
{
    QOX_ASSERT(d == &acceptor_);
    return 0;
}

// An error on the socket closes the acceptor for good. The listener has no call for this; the
// owner can see it from isOpen().
int TcpAcceptorImplementation::handle_error(QOXDescriptor* d, unsigned int)
{
    QOX_ASSERT(d == &acceptor_);
    close();
    return 0;
}
