/*
 * Takes one TCP connection through a non-blocking connect, a plain phase, a TLS handshake and
 * encrypted traffic, with OpenSSL working directly on the socket. The reactor's events enter
 * through handle_input and handle_output, which use state_ to choose the step to run;
 * startHandshake, sendPlain and send check the same state before they act. A client passes through
 * connect, completeConnect and startHandshake, while an accepted socket goes straight into the
 * handshake from open. Encrypted bytes the socket cannot take wait in pending_ while the state is
 * SS_HALTED, until handle_output has written them. A failure sets failed_ or closes the socket,
 * and the listener is called last because it may release the connection.
 */
#include "net/SslConnectionImplementation.h"

#include "net/NetUtil.h"
#include "net/SslConnectListener.h"
#include "net/SslConnection.h"
#include "net/SslConnectionListener.h"
#include "net/SslConnector.h"
#include "net/SslManager.h"
#include "util/NumberFormat.h"
#include "util/QoxAssert.h"
#include "util/Reactor.h"
#include "util/TraceFunctor.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <openssl/err.h>
#include <openssl/x509v3.h>

typedef TraceFunctor<TraceWrapper> Trace;

const char* const SslConnectionImplementation::CLASSNAME = "SslConnection";

namespace {

using State = SslConnectionImplementation::State;

// Each pair reads from, to. Every state except SS_CLOSED has a pair leading to SS_CLOSED, so
// close() fits any phase, and SS_READY is reached only from a handshake or from a halt that ended.
const std::initializer_list<std::pair<State, State>> ALLOWED_MOVES = {
    {State::SS_CLOSED, State::SS_CONNECTING},  {State::SS_CONNECTING, State::SS_PLAIN},
    {State::SS_CONNECTING, State::SS_CLOSED},  {State::SS_PLAIN, State::SS_HANDSHAKING},
    {State::SS_HANDSHAKING, State::SS_READY},  {State::SS_READY, State::SS_HALTED},
    {State::SS_HALTED, State::SS_READY},       {State::SS_PLAIN, State::SS_CLOSED},
    {State::SS_HANDSHAKING, State::SS_CLOSED}, {State::SS_READY, State::SS_CLOSED},
    {State::SS_HALTED, State::SS_CLOSED},
};

const char* const API_ERROR = "API ERROR: XXXXXXXXXXXXXXXXXXXXXXXXXXXXXX";
const char* const ABORTING = "ABORTING ..........";
const char* const ZERO_RETURN_REASON = "SSL Error zero return";
const char* const UNKNOWN_REASON = "SSL Unknown error";

bool isAddressLiteral(const std::string& name)
{
    // Sixteen bytes hold an IPv6 address, the larger of the two forms. inet_pton returns 1 only
    // when the whole text is a valid address, so a host name gets 0 from both calls.
    unsigned char buffer[16];
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

bool wouldBlock(int error)
{
    // POSIX lets the two constants differ, so both are tested.
    return error == EAGAIN || error == EWOULDBLOCK;
}

// After these the library's session is broken: there is no close alert left to send.
bool isFatal(int errorClass)
{
    return errorClass == SSL_ERROR_SSL || errorClass == SSL_ERROR_SYSCALL;
}

// The library's reasons for a handshake that cannot succeed with this peer however often it is
// tried: no protocol version or no cipher suite both sides accept, seen from either side. The
// generic handshake-failure alert is not among them: servers and middleboxes send it for passing
// causes too, and a refusal ends the connect walk.
bool isNegotiationRefusal(unsigned long error)
{
    // Reason codes are numbered separately for each library, so the same number from another one
    // would mean something else. An empty error queue yields 0, which also ends here as false.
    if (ERR_GET_LIB(error) != ERR_LIB_SSL)
        return false;
    switch (ERR_GET_REASON(error)) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_CIPHERS_AVAILABLE:
    case SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY:
        return true;
    default:
        return false;
    }
}

} // namespace

// The client starts in SS_CLOSED with serverSide_ still at its default of true; connect() switches
// it to client mode.
SslConnectionImplementation::SslConnectionImplementation(SslConnectListener* listener, std::string id, Reactor* reactor,
                                                         SslConnector* connector)
    : QOXDescriptorHandler(reactor ? reactor : Reactor::instance()),
      connectionId_(std::move(id)),
      stream_(QOXSocket::TCP, this),
      connector_(connector),
      connectListener_(listener),
      state_(SS_CLOSED, stateName, ALLOWED_MOVES, TGroup::TCP, CLASSNAME, &connectionId_)
{
}

// The socket is already connected, so the state starts at SS_PLAIN and open() moves it on to
// SS_HANDSHAKING. No facade or connector is set here, which is what handle_error looks at to
// decide who ends this object.
SslConnectionImplementation::SslConnectionImplementation(Reactor* reactor, QOXSocket& accepted)
    : QOXDescriptorHandler(reactor ? reactor : Reactor::instance()),
      stream_(accepted),
      state_(SS_PLAIN, stateName, ALLOWED_MOVES, TGroup::TCP, CLASSNAME, &connectionId_)
{
    stream_.handler(this);
}

SslConnectionImplementation::~SslConnectionImplementation()
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "dtor", connectionId_, "Deleting");
    if (ssl_)
        SSL_free(ssl_); // frees its socket BIO too; the socket itself closes with stream_
}

const char* SslConnectionImplementation::stateName(State s)
{
    // Indexed by the enum's value, so the order must follow State: SS_HALTED is 5 and picks the
    // sixth entry.
    static const char* const names[] = {"SS_CLOSED",      "SS_CONNECTING", "SS_PLAIN",
                                        "SS_HANDSHAKING", "SS_READY",      "SS_HALTED"};
    return names[s];
}

// Our own work from a timer that may reach a user who deletes the connection: the release
// waits until the work is done.
std::function<void()> SslConnectionImplementation::heldWork(void (SslConnectionImplementation::*work)())
{
    // The members that store this work are built before release_, which is fine because release_
    // is touched only when the work runs.
    return [this, work] {
        DeferredRelease::Hold hold(release_);
        (this->*work)();
    };
}

// ---------------------------------------------------------------------------------------------
// Connecting

bool SslConnectionImplementation::connect(const InetAddr& address, EncryptionMode mode, int sndBufSize, bool tos,
                                          int timeoutSeconds)
{
    // Starts the connect and returns; the outcome arrives later through handle_output,
    // handle_error or onTimeout. On false the state is still SS_CLOSED and no listener has been
    // called, so the caller must act on the return value.
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "open", connectionId_, "");
    if (!state_.is(SS_CLOSED)) {
        VDC_TRACE(TGroup::TCP, TLevel::INFO, "open", connectionId_, "Ignored. Already open");
        return true;
    }
    remoteAddr_ = address;
    encryptionMode_ = mode;
    sndBufSize_ = sndBufSize;
    tos_ = tos;

    if (stream_.connect(address) == -1) {
        int error = QOXSocket::error();
        // EINPROGRESS is the normal answer of a non-blocking connect. A connect that succeeds at
        // once takes the same path and is completed by the connect key.
        if (error != EINPROGRESS) {
            Trace::logIdErr(CLASSNAME, "open", connectionId_, "Could not connect ", error);
            return false;
        }
    }
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "open", connectionId_, "Registering at reactor");
    if (stream_.registerConnKey() == -1) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "open", connectionId_, "ERROR REGISTERING CONNECT KEY");
        return false;
    }
    // Must precede open(), which chooses the client or the server context by this flag.
    setClientMode(true);
    state_.moveTo(SS_CONNECTING);
    // A time-out of 0 or less becomes 1 second, so the timer is armed with a positive time in
    // every case.
    connectTimer_.start(TimeValue(std::max(timeoutSeconds, 1), 0), Timer::ONCE, nullptr);
    return true;
}

// Runs when the connecting socket becomes writable, which signals the end of the attempt but not
// its success; stream_.connected() tells which it was.
void SslConnectionImplementation::completeConnect()
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "handle_output", connectionId_, "");
    stream_.unregisterConnKey();
    int error = stream_.connected();
    if (error != 0) {
        failConnect(error);
        return;
    }
    if (!open()) {
        failConnect(QOXSocket::error());
        return;
    }
    // Made only after open() has succeeded, so a user never receives a connection without its TLS
    // state.
    facade_ = new SslConnection(this);
    connectTimer_.cancel();
    // Moved before onConnect, so that the user can call sendPlain() or startHandshake() from
    // inside that callback.
    state_.moveTo(SS_PLAIN);

    QOX_ASSERT(connectListener_ != nullptr);
    // The members are cleared before the callback because from now on a failure belongs to the
    // connection listener, not the connect listener. The local copies also outlive a destroy()
    // made from inside onConnect.
    SslConnector* connector = connector_;
    SslConnectListener* listener = connectListener_;
    connector_ = nullptr;
    connectListener_ = nullptr;
    listener->onConnect(facade_);
    // We are inside the reactor's walk of our socket: even a connection deleted in onConnect
    // is still here, its release held back until the walk ends.
    if (connector)
        connector->destroy();
}

// Ends an attempt that did not become a connection. The error number goes only into the trace,
// with -1 standing for a time-out; the listener is handed the connector and no cause.
void SslConnectionImplementation::failConnect(int error)
{
    QOX_ASSERT(state_.is(SS_CONNECTING));
    VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "failed_connect", connectionId_,
              "Could not complete connection (" + n2s(error) + ")");
    // Closing first cancels the timer and the registrations, so nothing of this attempt can fire
    // once the listener has been told.
    close();
    if (connectListener_)
        connectListener_->onConnectFailed(connector_); // last: the user may release us here
}

void SslConnectionImplementation::onTimeout(const void*)
{
    // A timer call is not part of the reactor's walk of the socket, so this hold keeps the object
    // alive if the user releases it in onConnectFailed.
    DeferredRelease::Hold hold(release_);
    if (state_.is(SS_CONNECTING)) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "handle_timeout", connectionId_, "Connect timed out");
        failConnect(-1);
    }
}

bool SslConnectionImplementation::open(int sndBufSize, bool tos)
{
    // Both values must be stored first, since the open() without arguments reads them from the
    // members.
    sndBufSize_ = sndBufSize;
    tos_ = tos;
    return open();
}

// Shared by both sides: the client arrives from completeConnect, the server through the overload
// above. A false return leaves the state as it was, and closing is left to the caller.
bool SslConnectionImplementation::open()
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "open", connectionId_, "Opening");
    if (stream_.get_remote_addr(remoteAddr_) == -1) {
        Trace::logIdErr(CLASSNAME, "open", connectionId_, "ERROR: Could not get remote address ", QOXSocket::error());
        return false;
    }
    // Replaces the id given at construction with the peer's host and port, so later traces name
    // the peer.
    connectionId_ = remoteAddr_.get_host_addr_port();
    setTcpNoDelay(false);

    // A socket option that cannot be set is only traced, as the connection works without it. On
    // success the member takes over the size that the call returned.
    int size = stream_.set_sndBufSize(sndBufSize_);
    if (size == -1)
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "open", connectionId_, "ERROR setting SNDBUF socketoption");
    else
        sndBufSize_ = size;
    if (!stream_.set_Tos(tos_))
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "open", connectionId_, "ERROR setting TOS Bits");

    SSL_CTX* context = nullptr;
    if (serverSide_) {
        context = SslManager::getServerSslContext();
    } else {
        VDC_TRACE(TGroup::TCP, TLevel::INFO, "open", connectionId_,
                  std::string("Mode = ") + encryptionModeName(encryptionMode_));
        context = SslManager::getClientSslContext(encryptionMode_);
    }
    // Without its context (the TLS set-up failed) a connection must never reach a handshake.
    if (!context) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "open", connectionId_, "ERROR: No TLS context");
        return false;
    }
    // A repeated open() replaces the earlier TLS state instead of leaking it.
    if (ssl_)
        SSL_free(ssl_);
    ssl_ = SSL_new(context);
    if (!ssl_) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "open", connectionId_, "ERROR: Could not create the TLS state");
        return false;
    }
    // BIO_NOCLOSE leaves the descriptor to stream_, which owns it; otherwise SSL_free would close
    // it as well. One BIO serves both directions, and the TLS state takes it over.
    BIO* bio = BIO_new_socket(stream_.get_handle(), BIO_NOCLOSE);
    SSL_set_bio(ssl_, bio, bio);
    // Partial writes let SSL_write return after a record, which send() counts on when it adds up
    // its progress. The moving buffer lets a retry come from the copy in pending_; without it the
    // library refuses a retry from a different address.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A server has no plain phase: it waits for the client's first message, and handle_input
    // drives the handshake from there.
    if (serverSide_)
        state_.moveTo(SS_HANDSHAKING);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Closing and release

void SslConnectionImplementation::close()
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "close", connectionId_, "Closing connection");
    // A second call does nothing, so the failure paths and destroy() may all call it. No listener
    // is told here; a caller that wants a report makes it afterwards.
    if (state_.is(SS_CLOSED))
        return;
    // The registrations go before the handle does. ssl_ stays until the destructor, which is why
    // shutdownTls has to ask whether the socket is still valid.
    stream_.unregisterAll();
    stream_.close();
    connectTimer_.cancel();
    lossReport_.cancel();
    bufferedInput_.cancel();
    pending_.clear();
    state_.moveTo(SS_CLOSED);
}

void SslConnectionImplementation::destroy()
{
    // The pointers are cleared before close(), so no callback can reach a user who has let go.
    // release_ then deletes the object once nothing holds it.
    connectionListener_ = nullptr;
    connectListener_ = nullptr;
    facade_ = nullptr;
    connector_ = nullptr;
    close();
    release_.release();
}

int SslConnectionImplementation::handle_close(QOXDescriptor*, unsigned int)
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "handle_close", connectionId_, "");
    return 0;
}

int SslConnectionImplementation::handle_error(QOXDescriptor* d, unsigned int)
{
    QOX_ASSERT(d == &stream_);
    // Closed first, then exactly one party is told: the connection's listener if there is a
    // facade, otherwise the connect listener. With a facade but no listener nobody is told, and
    // the object waits for the facade to release it.
    close();
    if (facade_ && connectionListener_)
        connectionListener_->onConnectionLost(facade_, "");
    else if (connector_ && connectListener_)
        connectListener_->onConnectFailed(connector_);
    else if (!facade_ && !connector_)
        destroy(); // no facade would ever release it
    return 0;
}

int SslConnectionImplementation::handle_excpt(QOXDescriptor* d)
{
    QOX_ASSERT(d == &stream_);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Settings

void SslConnectionImplementation::setClientMode(bool client)
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "setClientMode", connectionId_,
              std::string("Client mode=") + (client ? "yes" : "no"));
    // Read by open() for the context and by handshakeStep() for accept or connect, so it has to be
    // settled before open().
    serverSide_ = !client;
}

void SslConnectionImplementation::start()
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "start", connectionId_, "");
    // A closed socket has no handle to register, and a failed connection must stay off the
    // reactor, where markFailed() took it.
    if (!stream_.valid() || failed_)
        return;
    stream_.registerReadKey();
    // Decrypted bytes the library kept while input was stopped wait for no socket event.
    if (isHandshaked() && SSL_pending(ssl_) > 0)
        bufferedInput_.schedule();
}

void SslConnectionImplementation::stop()
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "stop", connectionId_, "Stopping connection");
    // Also works from inside onInput: receiveEncrypted() checks the read key after each delivery
    // and leaves the loop. Bytes the library still holds then wait for start().
    stream_.unregisterReadKey();
}

bool SslConnectionImplementation::setTcpNoDelay(bool on)
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "setTcpNoDelay", connectionId_, on ? "setTcpNoDelay=Yes" : "setTcpNoDelay=No");
    return stream_.set_TcpNoDelay(on);
}

int SslConnectionImplementation::getLocalPort()
{
    InetAddr local;
    // A result of 0 means that the local address could not be read.
    if (stream_.get_local_addr(local) == -1)
        return 0;
    return local.hport();
}

// ---------------------------------------------------------------------------------------------
// Input

int SslConnectionImplementation::handle_input(QOXDescriptor* d)
{
    QOX_ASSERT(d == &stream_);
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "handleInput", connectionId_, "");
    if (failed_)
        return 0;
    // A halted connection still reads: only its sending side is waiting.
    switch (state_.get()) {
    case SS_READY:
    case SS_HALTED:
        receiveEncrypted();
        break;
    case SS_HANDSHAKING: {
        // True also covers a handshake that merely needs more input, so the state has to show that
        // it finished. rd_set() respects a stop() made from onHandshakeReady.
        bool stepDone = handshakeStep();
        // Data that came with the peer's last handshake message follows at once.
        if (stepDone && state_.is(SS_READY) && stream_.rd_set())
            receiveEncrypted();
        break;
    }
    case SS_PLAIN:
        receivePlain();
        break;
    case SS_CLOSED:
    case SS_CONNECTING:
        break;
    }
    return 0;
}

void SslConnectionImplementation::receivePlain()
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "handleInputPlain", connectionId_, "");
    ssize_t n = stream_.recv(receiveBuffer_, RECEIVE_SIZE);
    if (n < 0) {
        int error = QOXSocket::error();
        // The event brought no data after all; the connection goes on.
        if (wouldBlock(error))
            return;
        Trace::logIdErr(CLASSNAME, "handleInputPlain", connectionId_, "Error during reception", error);
        close();
        reportLoss("Unknown error");
        return;
    }
    // Zero bytes mean that the peer has ended its side in an orderly way.
    if (n == 0) {
        VDC_TRACE(TGroup::TCP, TLevel::INFO, "handleInputPlain", connectionId_, "Connection closed notification");
        close();
        reportLoss("Closed notification");
        return;
    }
    // One read per event: the user may start the handshake from onInput, and whatever is still in
    // the socket then belongs to TLS. The buffer is reused by the next read, so the bytes are
    // valid only during the call.
    if (connectionListener_)
        connectionListener_->onInput(facade_, receiveBuffer_, static_cast<int>(n));
}

void SslConnectionImplementation::receiveEncrypted()
{
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so an entry left by another
        // connection would make a good read look failed.
        ERR_clear_error();
        // One read returns at most RECEIVE_SIZE bytes. A full record of 16384 bytes therefore
        // takes five: four of 3900 and a last one of 784, after which SSL_pending gives 0 and the
        // loop ends.
        int n = SSL_read(ssl_, receiveBuffer_, RECEIVE_SIZE);
        int errorClass = SSL_get_error(ssl_, n);
        switch (errorClass) {
        case SSL_ERROR_WANT_READ:
            return;
        case SSL_ERROR_NONE:
            if (connectionListener_)
                connectionListener_->onInput(facade_, receiveBuffer_, n);
            break;
        case SSL_ERROR_WANT_WRITE:
            VDC_TRACE(TGroup::TCP, TLevel::INFO, "handleInput", connectionId_, "SSL WANT WRITE");
            return;
        // The peer sent its close alert. Ours must go out before close(), because shutdownTls does
        // nothing once the socket is gone.
        case SSL_ERROR_ZERO_RETURN:
            VDC_TRACE(TGroup::TCP, TLevel::INFO, "handleInput", connectionId_, "SSL ERROR ZERO RETURN");
            shutdownTls(true, errorClass);
            close();
            reportLoss(ZERO_RETURN_REASON);
            return;
        default:
            VDC_TRACE(TGroup::TCP, TLevel::INFO, "handleInput", connectionId_, "SSL UNKNOWN ERROR RETURN");
            // Has to come before shutdownTls, which empties the error queue this trace reads.
            printSslStatus(n);
            shutdownTls(true, errorClass);
            close();
            reportLoss(UNKNOWN_REASON);
            return;
        }
        // One record may hold more than one read: what the library keeps is not announced by
        // the socket again, so read on while the user still takes input.
        if (!takesEncryptedInput())
            return;
    }
}

void SslConnectionImplementation::deliverBufferedInput()
{
    // Runs in a later reactor pass than start(), so the conditions are tested again: the user may
    // have stopped input or the connection may have failed in between.
    if (takesEncryptedInput())
        receiveEncrypted();
}

// Decrypted bytes the library holds, and a user who still takes them.
bool SslConnectionImplementation::takesEncryptedInput() const
{
    // The state is tested first because it guarantees that ssl_ exists by the time SSL_pending
    // uses it.
    return isHandshaked() && !failed_ && stream_.rd_set() && SSL_pending(ssl_) > 0;
}

// ---------------------------------------------------------------------------------------------
// Handshake

bool SslConnectionImplementation::startHandshake()
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "startHandshake", connectionId_, "");
    if (!state_.is(SS_PLAIN)) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "startHandshake", connectionId_, "ERROR: Illegal state");
        return false;
    }
    state_.moveTo(SS_HANDSHAKING);
    if (serverSide_) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "startHandshake", connectionId_,
                  "NOT SUPPORTED FOR SERVER SIDE. **************************");
        return false;
    }
    // Must come before the first SSL_connect: the opening message carries the server name, and the
    // certificate is checked during the handshake.
    if (!prepareVerification()) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "startHandshake", connectionId_,
                  "ERROR: Could not set the server name to verify");
        markFailed();
        return false;
    }
    // True means under way, not finished: the first step usually sends the opening message and
    // then wants input, and handle_input does the rest. If this step fails, the listener has
    // already been told when false is returned.
    return handshakeStep();
}

bool SslConnectionImplementation::prepareVerification()
{
    const std::string expected = serverName_.empty() ? remoteAddr_.get_host_addr() : serverName_;
    // A failure must stop the handshake. With no expected name set, the library would check the
    // certificate chain but not whom the certificate was issued to.
    if (SSL_set1_host(ssl_, expected.c_str()) != 1)
        return false;
    // A wildcard must be the whole label: *.example.com can match, www*.example.com cannot.
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // The server name extension is defined for host names only, so an address is left out, whether
    // it was set by the user or is the default.
    if (!serverName_.empty() && !isAddressLiteral(serverName_))
        SSL_set_tlsext_host_name(ssl_, serverName_.c_str());
    return true;
}

std::string SslConnectionImplementation::handshakeFailureReason() const
{
    // Asked before the error queue, since a rejected certificate leaves a general error there too
    // and this result says what was wrong with it. It is also X509_V_OK when no certificate
    // arrived, and then the queue decides.
    long verifyResult = SSL_get_verify_result(ssl_);
    if (verifyResult != X509_V_OK)
        return SslConnection::CERTIFICATE_REJECTED + std::string(X509_verify_cert_error_string(verifyResult));
    // The queue still holds the handshake's errors: printSslStatus takes them only afterwards.
    unsigned long error = ERR_peek_error();
    // The oldest entry is tried first and then the newest, as the refusal may have other errors
    // queued before or after it.
    if (!isNegotiationRefusal(error))
        error = ERR_peek_last_error();
    if (isNegotiationRefusal(error)) {
        const char* text = ERR_reason_error_string(error);
        return SslConnection::HANDSHAKE_REFUSED + std::string(text != nullptr ? text : UNKNOWN_REASON);
    }
    return UNKNOWN_REASON;
}

// One step of the client or the server handshake; false when the step failed.
bool SslConnectionImplementation::handshakeStep()
{
    ERR_clear_error();
    // Called again for each input event until it reports no error; the library remembers how far
    // the handshake has come.
    int result = serverSide_ ? SSL_accept(ssl_) : SSL_connect(ssl_);
    int errorClass = SSL_get_error(ssl_, result);
    switch (errorClass) {
    case SSL_ERROR_WANT_READ:
        return true;
    case SSL_ERROR_WANT_WRITE:
        VDC_TRACE(TGroup::TCP, TLevel::INFO, "handleInput", connectionId_, "SSL WANT WRITE");
        return true;
    case SSL_ERROR_NONE:
        VDC_TRACE(TGroup::TCP, TLevel::INFO, "handleInput", connectionId_, "Finished");
        // Moved before the announcement, so that the user can call send() from onHandshakeReady.
        state_.moveTo(SS_READY);
        if (!serverSide_)
            announceHandshakeReady();
        return true;
    default:
        failHandshake(result, errorClass);
        return false;
    }
}

void SslConnectionImplementation::announceHandshakeReady()
{
    if (connectionListener_)
        connectionListener_->onHandshakeReady(facade_);
    else
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "handleInput", connectionId_, "ERROR: HAVE NO LISTENER");
}

// The connection stays open; the user learns of the failure from the loss report.
void SslConnectionImplementation::failHandshake(int result, int errorClass)
{
    std::string reason = UNKNOWN_REASON;
    // The server side reports the peer's close alert like any other failure.
    if (errorClass == SSL_ERROR_ZERO_RETURN && !serverSide_) {
        VDC_TRACE(TGroup::TCP, TLevel::INFO, "handleInput", connectionId_, "SSL ERROR ZERO RETURN");
        reason = ZERO_RETURN_REASON;
    } else {
        VDC_TRACE(TGroup::TCP, TLevel::INFO, "handleInput", connectionId_, "SSL UNKNOWN ERROR RETURN");
        if (!serverSide_)
            reason = handshakeFailureReason();
        printSslStatus(result);
    }
    // The handshake is unfinished, so no close alert goes out here; the call only empties the
    // error queue.
    shutdownTls(true, errorClass);
    markFailed();
    reportLoss(reason);
}

// ---------------------------------------------------------------------------------------------
// Output

int SslConnectionImplementation::sendPlain(const char* data, int length)
{
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "sendPlain", connectionId_, "");
    // A call in the wrong phase does more than return -1: refuseSend marks the connection as
    // failed, and it stays so.
    if (!state_.is(SS_PLAIN)) {
        refuseSend(API_ERROR, true);
        return -1;
    }
    if (failed_)
        return -1;
    // A negative length is raised to 0 before the conversion to unsigned, where -1 would become a
    // huge count.
    ssize_t n = stream_.send(data, static_cast<unsigned long>(std::max(length, 0)));
    if (n < 0) {
        int error = QOXSocket::error();
        // A full socket and a real error both return -1; only the error is traced.
        if (!wouldBlock(error))
            Trace::logIdErr(CLASSNAME, "send", connectionId_, "Failed to send ", error);
        return -1;
    }
    // If the socket takes 100 of 300 bytes, the result is 100 and the caller must offer the other
    // 200 again, since pending_ serves encrypted sends only.
    if (n < length) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "sendPlain", connectionId_,
                  "CONGESTION: Sent " + n2s(n) + " out of " + n2s(length) + " bytes");
        return static_cast<int>(n);
    }
    if (SslManager::mediaDebug() == 1)
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "sendPlain", connectionId_,
                  "Sent " + n2s(n) + " bytes of " + n2s(length) + " bytes to " + NetUtil::dumpAdr(remoteAddr_));
    return static_cast<int>(n);
}

bool SslConnectionImplementation::send(const char* data, int length)
{
    if (state_.is(SS_HALTED)) {
        refuseSend("API ERROR: Not allowed to call send() when halted", false);
        return false;
    }
    if (!state_.is(SS_READY)) {
        refuseSend(API_ERROR, true);
        return false;
    }
    if (failed_)
        return false;
    // An empty message succeeds without a call to SSL_write, whose behaviour for zero bytes is
    // undefined. A negative length is refused but does not fail the connection.
    if (length <= 0)
        return length == 0;

    // A message longer than one record takes several writes; each goes on where the last ended.
    int written = 0;
    // With 40000 bytes and full records, written goes 16384, 32768, 40000. If the second write
    // would block, the remaining 23616 bytes are kept and the state becomes SS_HALTED.
    while (written < length) {
        ERR_clear_error();
        int result = SSL_write(ssl_, data + written, length - written);
        int errorClass = SSL_get_error(ssl_, result);
        if (errorClass == SSL_ERROR_NONE) {
            written += result;
            continue;
        }
        if (errorClass == SSL_ERROR_WANT_WRITE) {
            VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "send", connectionId_, "SSL WANT WRITE");
            keepRemainder(data + written, length - written);
            // Halted before the write key is registered, because handle_output drops that key in
            // any state other than SS_CONNECTING and SS_HALTED.
            state_.moveTo(SS_HALTED);
            stream_.registerWriteKey();
            return false;
        }
        failSend(result, errorClass);
        return false;
    }
    pending_.clear();
    return true;
}

void SslConnectionImplementation::keepRemainder(const char* data, int length)
{
    // The library wants the same bytes again on the retry; it accepts them from our own copy.
    pending_.keep(data, length);
}

int SslConnectionImplementation::handle_output(QOXDescriptor* d)
{
    QOX_ASSERT(d == &stream_);
    if (state_.is(SS_CONNECTING)) {
        completeConnect();
        return 0;
    }
    // Nothing is waiting to be written, so the key is removed; a socket with room would otherwise
    // go on being reported for no purpose.
    if (failed_ || !state_.is(SS_HALTED)) {
        stream_.unregisterWriteKey();
        return 0;
    }
    // A result of -1 means either that the socket is full again, with the key left registered for
    // the next try, or that the send failed and markFailed() has removed the key.
    if (sendRemaining() == 0)
        resumeAfterRemainder();
    return 0;
}

void SslConnectionImplementation::resumeAfterRemainder()
{
    // Key and state are settled before onResumed, because the user may send from inside it; that
    // send can halt the connection again and register the key anew.
    stream_.unregisterWriteKey();
    state_.moveTo(SS_READY);
    if (connectionListener_)
        connectionListener_->onResumed(facade_);
}

int SslConnectionImplementation::sendRemaining()
{
    if (pending_.empty()) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "sendRemaining", connectionId_, "No remaining data ????????");
        return 0;
    }
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "sendRemaining", connectionId_, "Trying to send remaining data");
    while (!pending_.empty()) {
        ERR_clear_error();
        int result = SSL_write(ssl_, pending_.data(), pending_.size());
        int errorClass = SSL_get_error(ssl_, result);
        if (errorClass == SSL_ERROR_NONE) {
            // Drops what was accepted, so the next write, now or at a later event, starts at the
            // first unwritten byte.
            pending_.written(result);
            continue;
        }
        // A full socket keeps the remainder for the next event. Anything else ends the connection,
        // and -1 keeps the caller from resuming in both cases.
        if (errorClass != SSL_ERROR_WANT_WRITE)
            failSend(result, errorClass);
        return -1;
    }
    pending_.clear();
    return 0;
}

// Answers a send made in the wrong state. The connection is marked as failed, but no loss report
// is scheduled: the caller learns of it from the return value alone. SSL_ERROR_NONE lets the close
// alert go out if the handshake was finished.
void SslConnectionImplementation::refuseSend(const char* firstLine, bool abortLine)
{
    VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "send", connectionId_, firstLine);
    if (abortLine)
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "send", connectionId_, ABORTING);
    shutdownTls(false, SSL_ERROR_NONE);
    markFailed();
}

void SslConnectionImplementation::failSend(int result, int errorClass)
{
    const char* reason = UNKNOWN_REASON;
    // A write that first needs input is treated as the end of the connection. The session itself
    // is not broken, so a close alert is still attempted.
    if (errorClass == SSL_ERROR_WANT_READ) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "send", connectionId_, "SSL WANT READ");
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "send", connectionId_, ABORTING);
        shutdownTls(false, errorClass);
    } else if (errorClass == SSL_ERROR_ZERO_RETURN) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "send", connectionId_, "SSL ERROR ZERO RETURN");
        shutdownTls(true, errorClass);
        reason = ZERO_RETURN_REASON;
    } else {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "send", connectionId_, "SSL UNKNOWN ERROR RETURN");
        printSslStatus(result);
        shutdownTls(true, errorClass);
    }
    markFailed();
    // The user is inside send() or waits for onResumed: tell it from the next reactor pass.
    reportLossSoon(reason);
}

// ---------------------------------------------------------------------------------------------
// Failure and loss

// Sends the close alert, unless the error that ends the connection broke the session, there
// is no session yet, or the socket is gone (its handle number may be another socket's now).
void SslConnectionImplementation::shutdownTls(bool withStatus, int errorClass)
{
    if (ssl_ && !isFatal(errorClass) && stream_.valid() && SSL_is_init_finished(ssl_)) {
        ERR_clear_error();
        // Called once, without waiting for the peer's alert: 0 means ours was sent and the peer's
        // has not arrived, so only a negative result is a failure.
        int result = SSL_shutdown(ssl_);
        if (withStatus && result < 0)
            printSslStatus(result);
    }
    // Leaves the queue empty for the next user of the library on this thread.
    ERR_clear_error();
}

void SslConnectionImplementation::printSslStatus(int result)
{
    // Needs the result of the latest library call on ssl_ and its error queue as that call left
    // it, so it must run before either is disturbed.
    int errorClass = SSL_get_error(ssl_, result);
    switch (errorClass) {
    case SSL_ERROR_NONE:
        VDC_TRACE(TGroup::TCP, TLevel::INFO, "printSslStatus", connectionId_, "SSL ERROR NONE");
        break;
    case SSL_ERROR_WANT_READ:
        VDC_TRACE(TGroup::TCP, TLevel::INFO, "printSslStatus", connectionId_, "SSL WANT READ");
        break;
    case SSL_ERROR_WANT_WRITE:
        VDC_TRACE(TGroup::TCP, TLevel::INFO, "printSslStatus", connectionId_, "SSL WANT WRITE");
        break;
    case SSL_ERROR_SYSCALL:
        VDC_TRACE(TGroup::TCP, TLevel::INFO, "printSslStatus", connectionId_, "SSL ERROR SYSCALL");
        break;
    case SSL_ERROR_ZERO_RETURN:
        VDC_TRACE(TGroup::TCP, TLevel::INFO, "printSslStatus", connectionId_, "SSL ERROR ZERO RETURN");
        break;
    default: {
        // Saved first, since the library and trace calls below may change errno.
        int savedErrno = errno;
        char text[256];
        // Takes the oldest entry off the queue, so anything that needs the failure's reason must
        // read it before this runs.
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        VDC_TRACE(TGroup::TCP, TLevel::INFO, "printSslStatus", connectionId_,
                  "SSL UNKNOWN PROBLEM, code=" + n2s(errorClass));
        VDC_TRACE(TGroup::TCP, TLevel::INFO, "printSslStatus", connectionId_, std::string("GET_ERROR=") + text);
        Trace::logIdErr(CLASSNAME, "printSslStatus", connectionId_, "SSL UNKNOWN PROBLEM, errno=", savedErrno);
        break;
    }
    }
}

// The state stays: a halted connection goes on refusing sends as halted.
void SslConnectionImplementation::markFailed()
{
    // The socket is left open: only close() ends it, called by the user or by the scheduled loss
    // report.
    failed_ = true;
    // Nothing more is read or written: no reason to let the reactor report the socket.
    pending_.clear();
    if (stream_.valid())
        stream_.unregisterAll();
}

void SslConnectionImplementation::reportLossSoon(const std::string& reason)
{
    pendingLossReason_ = reason;
    // A close() or destroy() before the next pass cancels the report, so a user who has already
    // ended the connection does not hear of its loss.
    lossReport_.schedule();
}

void SslConnectionImplementation::reportPendingLoss()
{
    // The listener gets a reference to this local copy, which does not depend on what it does to
    // the connection.
    const std::string reason = pendingLossReason_;
    close();
    reportLoss(reason);
}

void SslConnectionImplementation::reportLoss(const std::string& reason)
{
    // Without a listener the loss goes unreported; destroy() relies on this by clearing the
    // pointer.
    if (connectionListener_)
        connectionListener_->onConnectionLost(facade_, reason); // last: the user may release us here
}
