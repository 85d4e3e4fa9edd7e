/*
 * Keeps one TCP or TLS connection to a server, from resolving the address to reporting its loss.
 * The constructor starts connecting; the connector answers through onConnect() or
 * onConnectFailed(), and input passes through deliver() to the receiver or, without one, to the
 * listener. At most one of tcp_ and ssl_ is set, as useSsl_ decides. Failures and losses lead back
 * to IDLE, from where the timer may try again. Calls to the listener come after state and members
 * are settled, because the owner may delete the client inside them.
 */
#include "tunnel/base/TcpClient.h"

#include "net/InetAddr.h"
#include "net/SslConnection.h"
#include "net/SslConnector.h"
#include "net/TcpConnection.h"
#include "net/TcpConnector.h"
#include "sdk/core/ConnectError.h"
#include "tunnel/base/DataReceiver.h"
#include "tunnel/base/NetConn.h"
#include "tunnel/base/TcpClientListener.h"
#include "util/NumberFormat.h"
#include "util/TraceFunctor.h"

namespace {
const char* const CLASSNAME = "TcpClient";
const TimeValue RECONNECT_DELAY(1, 0);
} // namespace

const char* TcpClient::stateName(State state)
{
    // Indexed by the enumerator's value, so the names must keep the order of State, and a new
    // state needs its name at the same position.
    static const char* const names[] = {"IDLE", "CONNECTING", "HANDSHAKING", "UP", "STOPPED", "CLOSED"};
    return names[state];
}

// Connecting begins here without a further call; start() only lets input flow. The listener must
// not be null, since onConnUp() is called on it unchecked. The transition table has no way out of
// CLOSED, which makes that state final.
TcpClient::TcpClient(std::string name, TcpClientListener* listener, std::string address, int port,
                     bool reconnectWhenConnDown, int maxConnectTime, int sendBufferSize, bool setTosBit, bool useSsl,
                     bool handshakeNow, EncryptionMode encryptionMode)
    : name_(std::move(name)),
      listener_(listener),
      address_(std::move(address)),
      port_(port),
      reconnectWhenConnDown_(reconnectWhenConnDown),
      maxConnectTime_(maxConnectTime),
      sendBufferSize_(sendBufferSize),
      setTosBit_(setTosBit),
      useSsl_(useSsl),
      handshakeNow_(handshakeNow),
      encryptionMode_(encryptionMode),
      state_(IDLE, stateName,
             {{IDLE, CONNECTING},
              {CONNECTING, IDLE},
              {CONNECTING, HANDSHAKING},
              {CONNECTING, UP},
              {HANDSHAKING, UP},
              {HANDSHAKING, IDLE},
              {UP, STOPPED},
              {UP, IDLE},
              {STOPPED, UP},
              {STOPPED, IDLE},
              {IDLE, CLOSED},
              {CONNECTING, CLOSED},
              {HANDSHAKING, CLOSED},
              {UP, CLOSED},
              {STOPPED, CLOSED}},
             TGroup::TCP, CLASSNAME, &name_),
      reconnectTimer_(nullptr, this),
      failureNotice_(
          nullptr, [this] { listener_->onConnFailed(ConnectError::TCP_CONN_FAILED); }, "TcpClient.ConnectFailed"),
      handshake_([this] { handshakeDone(); }, [this] { connectionLost(); }, "TcpClient.handshake")
{
    reconnectTimer_.setTimerName("TcpClient.reconnect");
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "TcpClient", name_,
              "Create TcpClient, address = " + address_ + ":" + n2s(port_) +
                  ", reconnectWhenConnDown = " + (reconnectWhenConnDown_ ? "1" : "0"));
    goConnect();
}

TcpClient::~TcpClient()
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "~TcpClient", name_, "Delete TcpClient");
    releaseAll();
}

// ---------------------------------------------------------------------------------------------
// The owner's calls

bool TcpClient::start()
{
    if (state_.is(UP) || state_.is(STOPPED)) {
        setReading(true);
        return true;
    }
    // Remembered until a connection comes up, when onConnect() or handshakeDone() passes it to
    // setReading().
    startRequested_ = true;
    return false;
}

void TcpClient::stop()
{
    // Cleared before the state check, so that a stop() during connecting takes back an earlier
    // start().
    startRequested_ = false;
    if (!state_.is(UP) && !state_.is(STOPPED))
        return;
    state_.moveTo(STOPPED);
    setReading(false);
}

void TcpClient::setReading(bool on)
{
    if (tcp_)
        on ? tcp_->start() : tcp_->stop();
    else if (ssl_)
        on ? ssl_->start() : ssl_->stop();
}

void TcpClient::close()
{
    // Has to come before the listener is cleared: a failure notice still pending would call
    // listener_ without a null check.
    releaseAll();
    listener_ = nullptr;
    receiver_ = nullptr;
}

void TcpClient::releaseAll()
{
    state_.moveTo(CLOSED);
    reconnectTimer_.cancel();
    failureNotice_.cancel();
    // The handshake runs on the object ssl_ owns, so it is cancelled before ssl_ is released
    // below.
    handshake_.cancel();
    tcpConnector_.stop();
    sslConnector_.stop();
    tcp_.reset();
    ssl_.reset();
}

bool TcpClient::send(const char* data, int length)
{
    // Without any connection this falls through to sendTls(), which refuses, so the listener gets
    // onCongested() in that case as well as for a full connection.
    const bool taken = tcp_ ? tcp_->send(data, length) : sendTls(data, length);
    if (taken)
        return true;
    if (listener_)
        listener_->onCongested(); // last: the owner may delete this client
    return false;
}

bool TcpClient::sendTls(const char* data, int length)
{
    if (!ssl_ || !ssl_->isHandshaked() || tlsSendHalted_)
        return false;
    if (ssl_->send(data, length))
        return true;
    // After one refusal, later sends are turned down untried until onResumed() or a new connection
    // clears the flag. Otherwise a smaller block could go out ahead of the one refused.
    tlsSendHalted_ = true;
    return false;
}

bool TcpClient::startHandshake()
{
    // Only for a TLS connection that is still plain, as onConnect() leaves it when handshakeNow_
    // is off.
    if (!ssl_ || !ssl_->isPlainConnection())
        return false;
    handshake_.run(*ssl_);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Connecting

void TcpClient::goConnect()
{
    InetAddr address;
    // The connector is opened only for an address that resolved. If either step fails the state
    // stays IDLE, so the next attempt can start from it.
    if (NetConn::resolve(address_, port_, address) && openConnector(address)) {
        state_.moveTo(CONNECTING);
        return;
    }
    connectRefused();
}

bool TcpClient::openConnector(const InetAddr& address)
{
    if (useSsl_) {
        SslConnector& connector = sslConnector_.make(std::make_unique<SslConnector>(this, name_, nullptr));
        if (!connector.open(address, encryptionMode_, sendBufferSize_, setTosBit_, maxConnectTime_))
            return false;
        localPort_ = connector.getLocalPort();
        return true;
    }
    TcpConnector& connector = tcpConnector_.make(std::make_unique<TcpConnector>(this, name_, nullptr));
    if (!connector.open(address, sendBufferSize_, setTosBit_, maxConnectTime_))
        return false;
    localPort_ = connector.getLocalPort();
    return true;
}

// Never reported from inside the constructor or the timer: the notice waits for the next pass.
void TcpClient::connectRefused()
{
    tcpConnector_.failed();
    sslConnector_.failed();
    reconnectLater("Connect failed");
    // With reconnecting on, a refusal here stays silent and the timer tries again, whereas
    // connectFailed() reports a first failure in both modes. failureReported_ is shared by the
    // three places that lead to onConnFailed(), so once one has used it the others keep quiet.
    if (!reconnectWhenConnDown_ && !failureReported_) {
        failureReported_ = true;
        failureNotice_.schedule();
    }
}

// Connects again in a second when asked to; the line says which.
void TcpClient::reconnectLater(const std::string& what)
{
    if (!reconnectWhenConnDown_) {
        VDC_TRACE(TGroup::TCP, TLevel::INFO, "reconnect", name_, what + ", NOT start reconnect timer");
        return;
    }
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "reconnect", name_, what + ", start reconnect timer");
    reconnectTimer_.start(RECONNECT_DELAY, Timer::ONCE, nullptr);
}

void TcpClient::onTimeout(const void*)
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "onTimeout", name_, "Try to reconnect again");
    tcp_.reset();
    ssl_.reset();
    // If this attempt is refused too, connectRefused() starts the timer again, so attempts go on
    // about a second apart until one gets through or releaseAll() cancels the timer.
    goConnect();
}

void TcpClient::onConnect(TcpConnection* connection)
{
    tcpConnector_.connected();
    // tcp_ owns the connection from here on and deletes it when reset.
    tcp_.reset(connection);
    connection->setConnectionId(name_);
    connection->setListener(this);
    remoteAddress_ = connection->getRemoteAddr().get_host_addr();
    remotePort_ = connection->getRemoteAddr().hport();
    state_.moveTo(UP);
    // Reading stays off unless start() was called earlier, so no input reaches an owner that has
    // not asked for it.
    setReading(startRequested_);
    listener_->onConnUp(); // last
}

void TcpClient::onConnect(SslConnection* connection)
{
    sslConnector_.connected();
    ssl_.reset(connection);
    // A halt belongs to the connection that refused data; left over from the previous one, it
    // would block sending on this one.
    tlsSendHalted_ = false;
    connection->setConnectionId(name_);
    connection->setListener(this);
    // The name is the configured address, not the resolved one. It is set before the handshake
    // starts, since TLS carries the server name in its first message.
    connection->setServerName(address_);
    remoteAddress_ = connection->getRemoteAddr().get_host_addr();
    remotePort_ = connection->getRemoteAddr().hport();
    // Here onConnUp() waits for handshakeDone(). Otherwise the owner hears of the plain connection
    // at once and can call startHandshake() later.
    if (handshakeNow_) {
        state_.moveTo(HANDSHAKING);
        handshake_.run(*connection);
        return;
    }
    state_.moveTo(UP);
    setReading(startRequested_);
    listener_->onConnUp(); // last
}

void TcpClient::onHandshakeReady(SslConnection*)
{
    // When handshake_ holds the event back, it calls handshakeDone() itself through the callback
    // given in the constructor; calling it here as well would report onConnUp() twice.
    if (!handshake_.holdsDone())
        handshakeDone();
}

// Also ends a handshake begun by startHandshake(); the owner then gets onConnUp() a second time
// for the same connection.
void TcpClient::handshakeDone()
{
    setReading(startRequested_);
    state_.moveTo(UP);
    listener_->onConnUp(); // last
}

void TcpClient::onConnectFailed(TcpConnector*)
{
    connectFailed();
}

void TcpClient::onConnectFailed(SslConnector*)
{
    connectFailed();
}

void TcpClient::connectFailed()
{
    state_.moveTo(IDLE);
    tcpConnector_.failed(); // inside its own report: allowed
    sslConnector_.failed();
    // The timer is set before the listener is told, because nothing may touch the client after
    // that call. If the owner deletes it there, releaseAll() cancels the timer.
    reconnectLater("Connect failed");
    if (failureReported_)
        return;
    failureReported_ = true;
    listener_->onConnFailed(ConnectError::TCP_CONN_FAILED); // last
}

// ---------------------------------------------------------------------------------------------
// The connection

void TcpClient::onInput(TcpConnection*, char* data, int length)
{
    deliver(data, length);
}

void TcpClient::onInput(SslConnection*, char* data, int length)
{
    deliver(data, length);
}

void TcpClient::deliver(char* data, int length)
{
    // A receiver takes all input and the listener sees none of it. After close() both are null and
    // the bytes are dropped.
    if (receiver_)
        receiver_->receive(data, length); // last
    else if (listener_)
        listener_->onInput(data, length); // last
}

void TcpClient::onResumed(TcpConnection*)
{
    listener_->onResumed();
}

void TcpClient::onResumed(SslConnection*)
{
    // Cleared before the listener is told, so that a send() from within onResumed() is not refused
    // by sendTls().
    tlsSendHalted_ = false;
    listener_->onResumed();
}

void TcpClient::onConnectionLost(TcpConnection*)
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "onConnectionLost", name_, "Lost connection to remote-address");
    connectionLost();
}

void TcpClient::onConnectionLost(SslConnection*, std::string)
{
    // A loss that handshake_ holds back reaches connectionLost() later through its second
    // callback.
    if (!handshake_.holdsLoss())
        connectionLost();
}

void TcpClient::connectionLost()
{
    // Both are read before moveTo() overwrites the state. Loss of an UP connection is reported as
    // onConnDown(). During the first handshake onConnUp() has not come yet, so the loss counts as
    // a failed connect, reported only if no reconnect follows and no failure was reported before.
    const bool wasUp = state_.is(UP);
    const bool inHandshake = state_.is(HANDSHAKING);
    state_.moveTo(IDLE);
    tcp_.reset(); // inside its own callback: allowed
    ssl_.reset();
    reconnectLater("Connection lost");
    if (wasUp) {
        listener_->onConnDown(ConnectError::TCP_LOST); // last
    } else if (inHandshake && !reconnectWhenConnDown_ && !failureReported_) {
        // It would wait for ever otherwise.
        failureReported_ = true;
        listener_->onConnFailed(ConnectError::TCP_CONN_FAILED); // last
    }
}
