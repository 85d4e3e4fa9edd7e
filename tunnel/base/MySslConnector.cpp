/*
 * Turns a host and port into a connected MySslConnection and gives its listener the result.
 * connect resolves the address and opens an SslConnector, which answers through onConnect or
 * onConnectFailed. Without handshakeNow_ the new connection goes straight to the listener;
 * otherwise it waits in handshaking_ with this object as its own connector listener, and connIsUp,
 * connIsDown or onTimeout settles the attempt. Calls to the listener come last, since it may
 * delete this object inside them.
 */
#include "tunnel/base/MySslConnector.h"

#include "net/InetAddr.h"
#include "net/SslConnection.h"
#include "net/SslConnector.h"
#include "sdk/core/ConnectError.h"
#include "thread/TimeValue.h"
#include "tunnel/base/MySslConnection.h"
#include "tunnel/base/NetConn.h"
#include "util/NumberFormat.h"
#include "util/TraceFunctor.h"

namespace {
const char* const CLASSNAME = "NetConn.MySslConnector";
} // namespace

MySslConnector::MySslConnector(std::string name, bool handshakeNow, std::string serverName, double handshakeSeconds)
    : name_(std::move(name)),
      handshakeNow_(handshakeNow),
      serverName_(std::move(serverName)),
      handshakeSeconds_(handshakeSeconds)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "MySslConnector", name_, "Creating");
}

MySslConnector::~MySslConnector()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "~MySslConnector", name_,
              "Deleting connector at " + n2s(connector_.address()));
    listener_ = nullptr;
    connector_.stop();
}

bool MySslConnector::connect(TunnelConnectorListener* listener, std::string host, int port, int sendBufferSize,
                             bool setTosBit, int maxConnectTime, EncryptionMode encryptionMode)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connect", name_,
              NetConn::connectingText(sendBufferSize, setTosBit, maxConnectTime, encryptionMode));
    // Whatever an earlier connect left behind is dropped first, so an old timer or handshake
    // cannot report to the new listener.
    connector_.stop();
    handshakeTimer_.cancel();
    handshaking_.reset();
    listener_ = listener;
    verifiedName_ = serverName_.empty() ? host : serverName_;
    InetAddr address;
    // The order matters: a host that does not resolve ends the attempt before a connector is made.
    // On failure this method itself tells the listener nothing, and the false result is the
    // answer.
    if (NetConn::resolve(host, port, address) &&
        connector_.make(std::make_unique<SslConnector>(this, host + ":" + n2s(port), nullptr))
            .open(address, encryptionMode, sendBufferSize, setTosBit, maxConnectTime))
        return true;
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connect", name_, "Failed to connect, deleting connector");
    connector_.failed();
    return false;
}

void MySslConnector::close()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "close", name_, "Closing connector at " + n2s(connector_.address()));
    listener_ = nullptr;
    connector_.stop();
    handshakeTimer_.cancel();
    // A connection that was already handed over is not in handshaking_ and stays untouched by this
    // close.
    if (handshaking_) {
        handshaking_->close();
        handshaking_.reset();
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "close", name_, "Closing done");
}

void MySslConnector::onConnect(SslConnection* connection)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "onConnect", name_, "Connected");
    const int localPort = connector_.connected();
    // The local port tells connections apart in the trace: a connector named media on port 50000
    // becomes media:50000, and the connection takes over that name.
    name_ += ":" + n2s(localPort);
    connection->setConnectionId(name_);
    // Set before either branch, because the handshake starts below or, after a hand-over in clear,
    // whenever the receiver calls startHandshake.
    connection->setServerName(verifiedName_);
    auto made = std::make_unique<MySslConnection>(name_, std::unique_ptr<SslConnection>(connection), localPort);
    if (!handshakeNow_) {
        made->handOverInClearPhase();
        listener_->connIsUp(made.release()); // last: the receiver owns it and may delete this connector
        return;
    }
    // Stored before the handshake starts, so that close and onTimeout can reach the connection
    // while it is under way.
    handshaking_ = std::move(made);
    TimeValue limit;
    limit.set(handshakeSeconds_);
    // This limit covers the handshake alone; the TCP connect before it ran under maxConnectTime.
    handshakeTimer_.start(limit, Timer::ONCE, nullptr);
    handshaking_->handshakeBeforeHandOver(this);
}

void MySslConnector::onConnectFailed(SslConnector*)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onConnectFailed", name_, "Connect failed");
    connector_.failed();
    listener_->connIsDown(ConnectError::TCP_CONN_FAILED); // last: the user may delete this connector
}

void MySslConnector::connIsUp(TunnelConnection* connection)
{
    // A timer left running would report a loss after this success.
    handshakeTimer_.cancel();
    (void)handshaking_.release();    // the receiver's from now on
    listener_->connIsUp(connection); // last
}

void MySslConnector::connIsDown(ConnectError* error)
{
    // Deleted inside its own report, which it makes last.
    handshakeTimer_.cancel();
    handshaking_.reset();
    listener_->connIsDown(error); // last
}

void MySslConnector::onTimeout(const void*)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "onTimeout", name_,
              "Handshake not done within " + n2s(handshakeSeconds_) + " s, giving up this connection");
    if (handshaking_) {
        // close comes before the deletion: it clears the connection's listeners and cancels a held
        // handshake report, so the user gets this one result and no second one.
        handshaking_->close();
        handshaking_.reset();
    }
    listener_->connIsDown(ConnectError::TCP_LOST); // last: the user may delete this connector
}
