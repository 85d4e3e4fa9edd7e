/*
 * Runs one TCP connection of the SIP stack, from connecting or being accepted until it closes.
 * Outgoing messages wait in a queue that writeQueued empties while the connection is open and not
 * congested; incoming bytes pass through the framer, and whole messages go to the listener.
 * Failures end in close(), which reports the unsent messages and then the closing. The listener
 * may release the connection from inside a callback, so the event methods take a Hold first and
 * check release_.requested() before they call it again.
 */
#include "sipstack/Connection.h"

#include "net/TcpConnection.h"
#include "net/TcpConnector.h"
#include "sipstack/ConnectionListener.h"
#include "sipstack/Log.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace sipstack {

namespace {
const char* const CLASSNAME = "Connection";
using State = Connection::State;

constexpr std::size_t MAX_SENT_BYS = 8;

// Nothing leads out of CLOSED: a closed connection is not reopened, a new one is made.
const std::initializer_list<std::pair<State, State>> ALLOWED_MOVES = {
    {State::CONNECTING, State::OPEN},
    {State::CONNECTING, State::CLOSED},
    {State::OPEN, State::CLOSED},
};
} // namespace

Connection::Connection(ConnectionListener& listener, Reactor& reactor, const InetAddr& peer, State initial,
                       std::size_t maxMessageSize)
    : listener_(listener),
      reactor_(reactor),
      peer_(peer),
      id_(peer.get_host_addr_port()),
      state_(initial, stateName, ALLOWED_MOVES, TGroup::SIP, CLASSNAME, &id_),
      accepted_(initial == OPEN),
      framer_(maxMessageSize)
{
}

Connection::~Connection()
{
    closeSockets();
}

const char* Connection::stateName(State s)
{
    // Picked by the state's numeric value, so the order must follow the enum's.
    static const char* const names[] = {"CONNECTING", "OPEN", "CLOSED"};
    return names[s];
}

Connection::Pointer Connection::outgoing(ConnectionListener& listener, Reactor& reactor, const InetAddr& peer,
                                         std::size_t maxMessageSize)
{
    // Opens nothing yet: connect() starts the attempt, and messages sent before it succeeds wait
    // in the queue.
    return Pointer(new Connection(listener, reactor, peer, CONNECTING, maxMessageSize));
}

// Takes over the given connection, which closeSockets later deletes. It starts OPEN, as there is
// nothing to connect.
Connection::Pointer Connection::accepted(ConnectionListener& listener, Reactor& reactor, TcpConnection* connection,
                                         std::size_t maxMessageSize)
{
    Pointer accepted(new Connection(listener, reactor, connection->getRemoteAddr(), OPEN, maxMessageSize));
    accepted->adopt(connection);
    return accepted;
}

void Connection::connect()
{
    DeferredRelease::Hold hold(release_);
    SIPSTACK_LOG(LogLevel::Info, "TRANSPORT", id_ + ": Connecting");
    connector_ = new TcpConnector(this, "sip ", &reactor_);
    if (!connector_->open(peer_, 0, false, CONNECT_TIMEOUT_SECONDS)) {
        // Saved at once, since building the text below could overwrite errno.
        const int err = errno;
        close("Could not connect to " + id_ + ": " + std::generic_category().message(err));
    }
}

void Connection::send(TransportOutgoing outgoing)
{
    lastActivity_ = std::chrono::steady_clock::now();
    queuedOutput_ += outgoing.bytes.size();
    queue_.push_back(std::move(outgoing));
    // While connecting or congested the message just waits; onConnect or onResumed writes it
    // later.
    if (state_.is(OPEN) && !unfinished_) {
        writeQueued();
    }
    // Not closed here: the listener hears nothing from inside send.
    if (queuedOutput_ > MAX_QUEUED_OUTPUT && !state_.is(CLOSED)) {
        overBound_.schedule();
    }
}

void Connection::closeOverBound()
{
    DeferredRelease::Hold hold(release_);
    // Checked again because the queue may have drained since send() scheduled this. Exactly
    // MAX_QUEUED_OUTPUT is still allowed.
    if (queuedOutput_ > MAX_QUEUED_OUTPUT) {
        close("Closing connection " + id_ + ": " + std::to_string(queuedOutput_) + " bytes of output unread, over " +
              std::to_string(MAX_QUEUED_OUTPUT));
    }
}

void Connection::noteSentBy(std::string sentBy)
{
    if (!sentBys_.empty() && sentBys_.back() == sentBy) {
        return;
    }
    // Keeps the list ordered by last use, without duplicates: after A, B and then A again it holds
    // B, A. A ninth different value pushes out the front one.
    std::erase(sentBys_, sentBy);
    sentBys_.push_back(std::move(sentBy));
    if (sentBys_.size() > MAX_SENT_BYS) {
        sentBys_.pop_front();
    }
}

bool Connection::carried(const std::string& sentBy) const
{
    return std::find(sentBys_.begin(), sentBys_.end(), sentBy) != sentBys_.end();
}

// Lets the connection go without telling the listener: no onSendFailed, no onClosed. The pending
// over-bound check is cancelled first, so it cannot run on a released connection.
void Connection::release()
{
    overBound_.cancel();
    closeSockets();
    release_.release();
}

void Connection::onConnect(TcpConnection* connection)
{
    DeferredRelease::Hold hold(release_);
    connector_ = nullptr; // deleted for us once this returns
    SIPSTACK_LOG(LogLevel::Info, "TRANSPORT", id_ + ": Connected");
    // The state must be OPEN before writeQueued, which writes nothing otherwise; what was queued
    // while connecting goes out here.
    state_.moveTo(OPEN);
    adopt(connection);
    writeQueued();
}

void Connection::onConnectFailed(TcpConnector*)
{
    DeferredRelease::Hold hold(release_);
    close("Could not connect to " + id_);
}

void Connection::onInput(TcpConnection*, char* data, int length)
{
    DeferredRelease::Hold hold(release_);
    framer_.append(data, static_cast<std::size_t>(length));
    noteInput(readMessages());
}

void Connection::noteInput(std::size_t messages)
{
    const auto now = std::chrono::steady_clock::now();
    // Bytes that complete no message and are no keep-alive do not count as activity, so a peer
    // trickling a partial message does not look busy.
    if (messages > 0 || framer_.keepAliveInLastAppend()) {
        lastActivity_ = now;
    }
    if (framer_.keepAliveInLastAppend() && state_.is(OPEN) && !release_.requested()) {
        listener_.onKeepAlive(*this);
    }
    if (!framer_.holdsPartialMessage()) {
        partialSince_.reset();
    } else if (messages > 0 || !partialSince_) {
        // Marks when the current partial message began. One begun at second 0 keeps that time when
        // more bytes come at second 5; if input at second 7 completes it and begins another, the
        // time becomes 7.
        partialSince_ = now;
    }
}

void Connection::onResumed(TcpConnection*)
{
    DeferredRelease::Hold hold(release_);
    // The congested message has now gone out, so its bytes leave the count here and it must not be
    // sent again.
    if (unfinished_) {
        queuedOutput_ -= unfinished_->bytes.size();
        unfinished_.reset();
    }
    writeQueued();
}

void Connection::onConnectionLost(TcpConnection*)
{
    DeferredRelease::Hold hold(release_);
    close("Connection to " + id_ + " lost");
}

// A peer may end its input once its request is sent: the answers it is owed still go out.
void Connection::onInputEnded(TcpConnection*)
{
    DeferredRelease::Hold hold(release_);
    // The rest of that message can no longer arrive, so there is nothing to wait for.
    if (framer_.holdsPartialMessage()) {
        close("Connection to " + id_ + " ended inside a message");
        return;
    }
    SIPSTACK_LOG(LogLevel::Info, "TRANSPORT", id_ + ": Peer ended its input");
    if (state_.is(OPEN) && !release_.requested()) {
        listener_.onInputEnded(*this);
    }
}

void Connection::adopt(TcpConnection* connection)
{
    connection_ = connection;
    // A client may end its input once its requests are out; a server that does sends no answers.
    if (accepted_) {
        connection_->writeOnAfterInputEnds();
    }
    // The listener is set before start(), so that no event can come without one.
    connection_->setListener(this);
    connection_->start();
}

// Stops at the first message the listener refuses and once the connection is closed or let go.
std::size_t Connection::readMessages()
{
    std::size_t messages = 0;
    // Checked on each round, as onMessage may close or release the connection while the framer
    // still holds further messages.
    while (state_.is(OPEN) && !release_.requested()) {
        ConnectionFramer::Frame frame = framer_.next();
        if (frame.status == ConnectionFramer::Status::NEED_MORE) {
            break;
        }
        if (frame.status == ConnectionFramer::Status::BAD) {
            close("Closing connection " + id_ + ": " + frame.reason);
            break;
        }
        // Counted before the listener judges it, so a refused message still counts as input.
        ++messages;
        if (!listener_.onMessage(*this, frame.message)) {
            close("Closing connection " + id_ + ": not a SIP message");
            break;
        }
    }
    return messages;
}

void Connection::writeQueued()
{
    while (!queue_.empty() && state_.is(OPEN) && !unfinished_) {
        TransportOutgoing outgoing = std::move(queue_.front());
        queue_.pop_front();
        if (!connection_->send(outgoing.bytes.data(), static_cast<int>(outgoing.bytes.size()))) {
            // Congested (onResumed follows) or failing (onConnectionLost follows).
            unfinished_ = std::move(outgoing);
        } else {
            queuedOutput_ -= outgoing.bytes.size();
        }
    }
}

void Connection::close(const std::string& reason)
{
    if (state_.is(CLOSED)) {
        return;
    }
    SIPSTACK_LOG(LogLevel::Warning, "TRANSPORT", id_ + ": " + reason);
    // Moved first, so that a close() reached again from the listener's callbacks returns at the
    // top.
    state_.moveTo(CLOSED);
    overBound_.cancel();
    closeSockets();
    if (unfinished_) {
        // Put back in front, so failures are reported in the order the messages were sent.
        queue_.push_front(std::move(*unfinished_));
        unfinished_.reset();
    }
    queuedOutput_ = 0;
    // A message the listener sends from inside onSendFailed joins this queue and is reported as
    // failed too. A release stops the loop and also suppresses onClosed.
    while (!queue_.empty() && !release_.requested()) {
        TransportOutgoing outgoing = std::move(queue_.front());
        queue_.pop_front();
        listener_.onSendFailed(*this, outgoing, reason);
    }
    if (!release_.requested()) {
        listener_.onClosed(*this);
    }
}

// What the peer has not taken is dropped: a purge would hold the socket for as long as the peer
// does not read, out of reach of the connection bounds and of the stack's stop.
void Connection::closeSockets()
{
    // Reached from close(), release() and the destructor; the nulled pointers make a repeated call
    // harmless.
    delete connector_;
    connector_ = nullptr;
    if (connection_ != nullptr) {
        connection_->abort();
    }
    delete connection_;
    connection_ = nullptr;
}

} // namespace sipstack
