#pragma once

#include <string>
#include <string_view>

namespace sipstack {

class Connection;
struct TransportOutgoing;

// Hears from a Connection on the reactor thread, never from inside Connection::send.
class ConnectionListener {
public:
    virtual ~ConnectionListener() = default;
    // One whole message as received; false when it is no SIP message, which closes the
    // connection.
    virtual bool onMessage(Connection& connection, std::string_view text) = 0;
    // A keep-alive (a double CRLF between messages) came in.
    virtual void onKeepAlive(Connection& connection) = 0;
    // The peer of an accepted connection ended its input after whole messages; the connection
    // still sends. The owner lets go of it once nothing more is owed, here or later.
    virtual void onInputEnded(Connection& connection) = 0;
    // A message handed to Connection::send did not go out.
    virtual void onSendFailed(Connection& connection, const TransportOutgoing& outgoing, const std::string& reason) = 0;
    // The connection has ended (connect failed, peer gone, bad input) and sends no more; the
    // owner lets go of it, here or later.
    virtual void onClosed(Connection& connection) = 0;
};

} // namespace sipstack
