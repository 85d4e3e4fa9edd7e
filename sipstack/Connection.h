#pragma once

#include "net/InetAddr.h"
#include "net/TcpConnectListener.h"
#include "net/TcpConnectionListener.h"
#include "sipstack/ConnectionFramer.h"
#include "sipstack/TransportOutgoing.h"
#include "util/DeferredRelease.h"
#include "util/NextPass.h"
#include "util/StateMachine.h"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

class Reactor;
class TcpConnection;
class TcpConnector;

namespace sipstack {

class ConnectionListener;

// One SIP connection over TCP, opened for a send or accepted: messages in are cut by
// Content-Length and handed to the listener; messages out wait while the connect runs or the
// socket is congested. Freed through release() (the Releaser), never by delete: its own
// callbacks may be on the stack when its owner lets go.
class Connection : private TcpConnectListener, private TcpConnectionListener {
public:
    enum State { CONNECTING = 0, OPEN = 1, CLOSED = 2 };
    static const char* stateName(State s);
    // A connect not done by then fails.
    static constexpr int CONNECT_TIMEOUT_SECONDS = 5;
    // Output a peer may leave unread, room for a few of the largest messages: past it the
    // connection is closed, so that a peer that never reads cannot grow the engine's memory.
    static constexpr std::size_t MAX_QUEUED_OUTPUT = 256 * 1024;

    struct Releaser {
        void operator()(Connection* connection) const { connection->release(); }
    };
    using Pointer = std::unique_ptr<Connection, Releaser>;

    // Connects to the peer; connect() starts it.
    static Pointer outgoing(ConnectionListener& listener, Reactor& reactor, const InetAddr& peer,
                            std::size_t maxMessageSize);
    // Takes an accepted connection over and starts reading.
    static Pointer accepted(ConnectionListener& listener, Reactor& reactor, TcpConnection* connection,
                            std::size_t maxMessageSize);

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const InetAddr& peer() const { return peer_; }
    const std::string& id() const { return id_; }
    bool isOpen() const { return state_.is(OPEN); }
    bool wasAccepted() const { return accepted_; }
    // When a whole message or keep-alive last came in, or a message was handed to send: bytes of
    // a message still incomplete do not count, so a peer trickling them cannot keep it open.
    std::chrono::steady_clock::time_point lastActivity() const { return lastActivity_; }
    // Since when the bytes of an incomplete message have been waiting for the rest; none when
    // no message is under way.
    std::optional<std::chrono::steady_clock::time_point> partialSince() const { return partialSince_; }
    // A whole request came in: at a cap such a connection goes after those that never brought one.
    void noteRequest() { broughtRequest_ = true; }
    [[nodiscard]] bool broughtRequest() const { return broughtRequest_; }
    // Notes the sent-by ("host:port") of a request's top Via that came in here, so that an answer
    // sent without its transaction finds the connection; the last few are kept.
    void noteSentBy(std::string sentBy);
    [[nodiscard]] bool carried(const std::string& sentBy) const;

    // Starts the connect of an outgoing connection; one that cannot even start closes it at once.
    // The caller must not touch the connection after this call.
    void connect();
    // Writes the message, or keeps it until the connect completes or the socket takes more.
    // Output kept beyond MAX_QUEUED_OUTPUT closes the connection from the next pass.
    void send(TransportOutgoing outgoing);
    // Lets go: closes without reports and frees now or once its own work has unwound.
    void release();
    // Every message handed to send has gone to the socket.
    [[nodiscard]] bool allWritten() const { return queue_.empty() && !unfinished_; }

private:
    Connection(ConnectionListener& listener, Reactor& reactor, const InetAddr& peer, State initial,
               std::size_t maxMessageSize);
    ~Connection() override;

    void onConnect(TcpConnection* connection) override;
    void onConnectFailed(TcpConnector* connector) override;
    void onInput(TcpConnection* connection, char* data, int length) override;
    void onResumed(TcpConnection* connection) override;
    void onConnectionLost(TcpConnection* connection) override;
    void onInputEnded(TcpConnection* connection) override;

    void adopt(TcpConnection* connection);
    // The number of messages handed to the listener.
    std::size_t readMessages();
    void noteInput(std::size_t messages);
    void writeQueued();
    void closeOverBound();
    // Ends the connection: every message not written is reported failed, then the listener
    // hears onClosed.
    void close(const std::string& reason);
    void closeSockets();

    ConnectionListener& listener_;
    Reactor& reactor_;
    InetAddr peer_;
    std::string id_;
    StateMachine<State> state_;
    bool accepted_;
    bool broughtRequest_ = false;
    std::chrono::steady_clock::time_point lastActivity_ = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> partialSince_;
    ConnectionFramer framer_;
    TcpConnector* connector_ = nullptr;
    TcpConnection* connection_ = nullptr;
    // Handed to the socket but not all written: it went out once onResumed comes.
    std::optional<TransportOutgoing> unfinished_;
    std::deque<TransportOutgoing> queue_;
    // The bytes of unfinished_ and queue_.
    std::size_t queuedOutput_ = 0;
    NextPass overBound_{&reactor_, [this] { closeOverBound(); }, "output bound"};
    // Most recent last. A phone sends from one sent-by per connection; the bound keeps a peer
    // that writes a new one into every request from growing the list.
    std::deque<std::string> sentBys_;
    DeferredRelease release_{[this] { delete this; }};
};

} // namespace sipstack
