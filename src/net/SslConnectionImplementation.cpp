#include "net/SslConnectionImplementation.h"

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

const char* const API_ERROR = "API ERROR: XXXXXXXXXXXXXXXXXXXXXXXXXXXXXX";
const char* const ABORTING = "ABORTING ..........";
const char* const ZERO_RETURN_REASON = "SSL Error zero return";
const char* const UNKNOWN_REASON = "SSL Unknown error";

// Work handed to the next reactor pass: as short as a timer can be.
const TimeValue NEXT_PASS(0, 1);

bool isAddressLiteral(const std::string& name)
{
    unsigned char buffer[16];
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

SslConnectionImplementation::SslConnectionImplementation(SslConnectListener* listener, std::string id, Reactor* reactor,
                                                         SslConnector* connector)
    : QOXDescriptorHandler(reactor ? reactor : Reactor::instance()),
      connectionId_(std::move(id)),
      stream_(QOXSocket::TCP, this),
      connector_(connector),
      connectListener_(listener),
      connectTimer_(QOXDescriptorHandler::reactor(), this),
      deferredTimer_(QOXDescriptorHandler::reactor(), this)
{
}

SslConnectionImplementation::SslConnectionImplementation(Reactor* reactor, QOXSocket& accepted)
    : QOXDescriptorHandler(reactor ? reactor : Reactor::instance()),
      stream_(accepted),
      connectTimer_(QOXDescriptorHandler::reactor(), this),
      deferredTimer_(QOXDescriptorHandler::reactor(), this),
      state_(SS_PLAIN)
{
    stream_.handler(this);
}

SslConnectionImplementation::~SslConnectionImplementation()
{
    trace(TLevel::INFO, "dtor", "Deleting");
    if (ssl_)
        SSL_free(ssl_); // frees its socket BIO too; the socket itself closes with stream_
}

// ---------------------------------------------------------------------------------------------
// Connecting

bool SslConnectionImplementation::connect(const InetAddr& address, EncryptionMode mode, int sndBufSize, bool tos,
                                          int timeoutSeconds)
{
    trace(TLevel::INFO, "open", "");
    if (state_ != SS_CLOSED) {
        trace(TLevel::INFO, "open", "Ignored. Already open");
        return true;
    }
    remoteAddr_ = address;
    encryptionMode_ = mode;
    sndBufSize_ = sndBufSize;
    tos_ = tos;

    if (stream_.connect(address) == -1) {
        int error = QOXSocket::error();
        if (error != EINPROGRESS) {
            traceError("open", "Could not connect ", error);
            return false;
        }
    }
    trace(TLevel::INFO, "open", "Registering at reactor");
    if (stream_.registerConnKey() == -1) {
        trace(TLevel::SEVERE, "open", "ERROR REGISTERING CONNECT KEY");
        return false;
    }
    setClientMode(true);
    state_ = SS_CONNECTING;
    connectTimer_.start(TimeValue(std::max(timeoutSeconds, 1), 0), Timer::ONCE, &connectTimer_);
    return true;
}

void SslConnectionImplementation::completeConnect()
{
    trace(TLevel::INFO, "handle_output", "");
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
    facade_ = new SslConnection(this);
    connectTimer_.cancel();
    state_ = SS_PLAIN;

    QOX_ASSERT(connectListener_ != nullptr);
    SslConnector* connector = connector_;
    SslConnectListener* listener = connectListener_;
    connector_ = nullptr;
    connectListener_ = nullptr;
    listener->onConnect(facade_);
    // We are inside the reactor's walk of our socket: even a connection deleted in onConnect
    // is still here, only marked.
    if (connector)
        connector->destroy();
}

void SslConnectionImplementation::failConnect(int error)
{
    QOX_ASSERT(state_ == SS_CONNECTING);
    if (traceOn(TLevel::SEVERE))
        trace(TLevel::SEVERE, "failed_connect", "Could not complete connection (" + n2s(error) + ")");
    close();
    if (connectListener_)
        connectListener_->onConnectFailed(connector_); // last: the user may release us here
}

bool SslConnectionImplementation::open(int sndBufSize, bool tos)
{
    sndBufSize_ = sndBufSize;
    tos_ = tos;
    return open();
}

bool SslConnectionImplementation::open()
{
    trace(TLevel::INFO, "open", "Opening");
    if (stream_.get_remote_addr(remoteAddr_) == -1) {
        traceError("open", "ERROR: Could not get remote address ", QOXSocket::error());
        return false;
    }
    connectionId_ = remoteAddr_.get_host_addr_port();
    setTcpNoDelay(false);

    int size = stream_.set_sndBufSize(sndBufSize_);
    if (size == -1)
        trace(TLevel::SEVERE, "open", "ERROR setting SNDBUF socketoption");
    else
        sndBufSize_ = size;
    if (!stream_.set_Tos(tos_))
        trace(TLevel::SEVERE, "open", "ERROR setting TOS Bits");

    SSL_CTX* context = nullptr;
    if (serverSide_) {
        context = SslManager::getServerSslContext();
    } else {
        if (traceOn(TLevel::INFO))
            trace(TLevel::INFO, "open", std::string("Mode = ") + encryptionModeName(encryptionMode_));
        context = SslManager::getClientSslContext(encryptionMode_);
    }
    // Without its context (the TLS set-up failed) a connection must never reach a handshake.
    if (!context) {
        trace(TLevel::SEVERE, "open", "ERROR: No TLS context");
        return false;
    }
    if (ssl_)
        SSL_free(ssl_);
    ssl_ = SSL_new(context);
    if (!ssl_) {
        trace(TLevel::SEVERE, "open", "ERROR: Could not create the TLS state");
        return false;
    }
    BIO* bio = BIO_new_socket(stream_.get_handle(), BIO_NOCLOSE);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (serverSide_)
        state_ = SS_HANDSHAKING;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Closing and release

void SslConnectionImplementation::close()
{
    trace(TLevel::INFO, "close", "Closing connection");
    if (state_ == SS_CLOSED || state_ == SS_DESTROYED)
        return;
    stream_.unregisterAll();
    stream_.close();
    connectTimer_.cancel();
    deferredTimer_.cancel();
    lossPending_ = false;
    halted_ = false;
    pending_.clear();
    state_ = SS_CLOSED;
}

void SslConnectionImplementation::destroy()
{
    connectionListener_ = nullptr;
    connectListener_ = nullptr;
    facade_ = nullptr;
    connector_ = nullptr;
    close();
    if (busy_ > 0 || !stream_.canDelete())
        state_ = SS_DESTROYED;
    else
        delete this;
}

bool SslConnectionImplementation::deleteIfReleased()
{
    if (busy_ > 0 || state_ != SS_DESTROYED || !stream_.canDelete())
        return false;
    delete this;
    return true;
}

int SslConnectionImplementation::handle_close(QOXDescriptor*, unsigned int)
{
    trace(TLevel::INFO, "handle_close", "");
    deleteIfReleased();
    return 0;
}

int SslConnectionImplementation::handle_error(QOXDescriptor* d, unsigned int)
{
    QOX_ASSERT(d == &stream_);
    close();
    if (facade_ && connectionListener_)
        connectionListener_->onConnectionLost(facade_, "");
    else if (connector_ && connectListener_)
        connectListener_->onConnectFailed(connector_);
    else if (!facade_)
        destroy();
    return 0;
}

int SslConnectionImplementation::handle_excpt(QOXDescriptor* d)
{
    QOX_ASSERT(d == &stream_);
    return 0;
}

void SslConnectionImplementation::onTimeout(const void* arg)
{
    ++busy_;
    if (arg == &connectTimer_) {
        if (state_ == SS_CONNECTING) {
            trace(TLevel::SEVERE, "handle_timeout", "Connect timed out");
            failConnect(-1);
        }
    } else if (lossPending_) {
        reportPendingLoss();
    } else {
        deliverBufferedInput();
    }
    --busy_;
    deleteIfReleased();
}

// ---------------------------------------------------------------------------------------------
// Settings

void SslConnectionImplementation::setClientMode(bool client)
{
    trace(TLevel::INFO, "setClientMode", std::string("Client mode=") + (client ? "yes" : "no"));
    serverSide_ = !client;
}

void SslConnectionImplementation::start()
{
    trace(TLevel::INFO, "start", "");
    if (!stream_.valid() || failed_ || state_ == SS_DESTROYED)
        return;
    stream_.registerReadKey();
    // Decrypted bytes the library kept while input was stopped wait for no socket event.
    if (state_ == SS_READY && SSL_pending(ssl_) > 0 && !lossPending_)
        deferredTimer_.start(NEXT_PASS, Timer::ONCE, &deferredTimer_);
}

void SslConnectionImplementation::stop()
{
    trace(TLevel::INFO, "stop", "Stopping connection");
    stream_.unregisterReadKey();
}

bool SslConnectionImplementation::setTcpNoDelay(bool on)
{
    trace(TLevel::INFO, "setTcpNoDelay", on ? "setTcpNoDelay=Yes" : "setTcpNoDelay=No");
    return stream_.set_TcpNoDelay(on);
}

int SslConnectionImplementation::getLocalPort()
{
    InetAddr local;
    if (stream_.get_local_addr(local) == -1)
        return 0;
    return local.hport();
}

// ---------------------------------------------------------------------------------------------
// Input

int SslConnectionImplementation::handle_input(QOXDescriptor* d)
{
    QOX_ASSERT(d == &stream_);
    trace(TLevel::INFO, "handleInput", "");
    if (failed_)
        return 0;
    switch (state_) {
    case SS_READY:
        receiveEncrypted();
        break;
    case SS_HANDSHAKING: {
        bool stepDone = handshakeStep();
        // Data that came with the peer's last handshake message follows at once.
        if (stepDone && state_ == SS_READY && stream_.rd_set())
            receiveEncrypted();
        break;
    }
    case SS_PLAIN:
        receivePlain();
        break;
    default:
        break;
    }
    return 0;
}

void SslConnectionImplementation::receivePlain()
{
    trace(TLevel::INFO, "handleInputPlain", "");
    ssize_t n = stream_.recv(receiveBuffer_, RECEIVE_SIZE);
    if (n < 0) {
        int error = QOXSocket::error();
        if (wouldBlock(error))
            return;
        traceError("handleInputPlain", "Error during reception", error);
        close();
        reportLoss("Unknown error");
        return;
    }
    if (n == 0) {
        trace(TLevel::INFO, "handleInputPlain", "Connection closed notification");
        close();
        reportLoss("Closed notification");
        return;
    }
    if (connectionListener_)
        connectionListener_->onInput(facade_, receiveBuffer_, static_cast<int>(n));
}

void SslConnectionImplementation::receiveEncrypted()
{
    for (;;) {
        ERR_clear_error();
        int n = SSL_read(ssl_, receiveBuffer_, RECEIVE_SIZE);
        switch (tlsErrorClass(n)) {
        case SSL_ERROR_WANT_READ:
            return;
        case SSL_ERROR_NONE:
            if (connectionListener_)
                connectionListener_->onInput(facade_, receiveBuffer_, n);
            break;
        case SSL_ERROR_WANT_WRITE:
            trace(TLevel::INFO, "handleInput", "SSL WANT WRITE");
            return;
        case SSL_ERROR_ZERO_RETURN:
            trace(TLevel::INFO, "handleInput", "SSL ERROR ZERO RETURN");
            shutdownTls(true);
            close();
            reportLoss(ZERO_RETURN_REASON);
            return;
        default:
            trace(TLevel::INFO, "handleInput", "SSL UNKNOWN ERROR RETURN");
            printSslStatus(n);
            shutdownTls(true);
            close();
            reportLoss(UNKNOWN_REASON);
            return;
        }
        // One record may hold more than one read: what the library keeps is not announced by
        // the socket again, so read on while the user still takes input.
        if (state_ != SS_READY || failed_ || !stream_.rd_set() || SSL_pending(ssl_) <= 0)
            return;
    }
}

void SslConnectionImplementation::deliverBufferedInput()
{
    if (state_ == SS_READY && !failed_ && stream_.rd_set() && SSL_pending(ssl_) > 0)
        receiveEncrypted();
}

// ---------------------------------------------------------------------------------------------
// Handshake

bool SslConnectionImplementation::startHandshake()
{
    trace(TLevel::INFO, "startHandshake", "");
    if (state_ != SS_PLAIN) {
        trace(TLevel::SEVERE, "startHandshake", "ERROR: Illegal state");
        return false;
    }
    state_ = SS_HANDSHAKING;
    if (serverSide_) {
        trace(TLevel::SEVERE, "startHandshake", "NOT SUPPORTED FOR SERVER SIDE. **************************");
        return false;
    }
    if (!prepareVerification()) {
        trace(TLevel::SEVERE, "startHandshake", "ERROR: Could not set the server name to verify");
        markFailed();
        return false;
    }
    return handshakeStep();
}

bool SslConnectionImplementation::prepareVerification()
{
    const std::string expected = serverName_.empty() ? remoteAddr_.get_host_addr() : serverName_;
    if (SSL_set1_host(ssl_, expected.c_str()) != 1)
        return false;
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (!serverName_.empty() && !isAddressLiteral(serverName_))
        SSL_set_tlsext_host_name(ssl_, serverName_.c_str());
    return true;
}

std::string SslConnectionImplementation::handshakeFailureReason() const
{
    long verifyResult = SSL_get_verify_result(ssl_);
    if (verifyResult != X509_V_OK)
        return std::string("SSL Certificate verification failed: ") + X509_verify_cert_error_string(verifyResult);
    return UNKNOWN_REASON;
}

// One step of the client or the server handshake; false when the step failed.
bool SslConnectionImplementation::handshakeStep()
{
    ERR_clear_error();
    int result = serverSide_ ? SSL_accept(ssl_) : SSL_connect(ssl_);
    int errorClass = tlsErrorClass(result);
    switch (errorClass) {
    case SSL_ERROR_WANT_READ:
        return true;
    case SSL_ERROR_WANT_WRITE:
        trace(TLevel::INFO, "handleInput", "SSL WANT WRITE");
        return true;
    case SSL_ERROR_NONE:
        trace(TLevel::INFO, "handleInput", "Finished");
        state_ = SS_READY;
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
        trace(TLevel::SEVERE, "handleInput", "ERROR: HAVE NO LISTENER");
}

// The connection stays open; the user learns of the failure from the loss report.
void SslConnectionImplementation::failHandshake(int result, int errorClass)
{
    std::string reason = UNKNOWN_REASON;
    // The server side reports the peer's close alert like any other failure.
    if (errorClass == SSL_ERROR_ZERO_RETURN && !serverSide_) {
        trace(TLevel::INFO, "handleInput", "SSL ERROR ZERO RETURN");
        reason = ZERO_RETURN_REASON;
    } else {
        trace(TLevel::INFO, "handleInput", "SSL UNKNOWN ERROR RETURN");
        if (!serverSide_)
            reason = handshakeFailureReason();
        printSslStatus(result);
    }
    shutdownTls(true);
    markFailed();
    reportLoss(reason);
}

// ---------------------------------------------------------------------------------------------
// Output

int SslConnectionImplementation::sendPlain(const char* data, int length)
{
    trace(TLevel::INFO, "sendPlain", "");
    if (state_ != SS_PLAIN) {
        refuseSend(API_ERROR, true);
        return -1;
    }
    if (failed_)
        return -1;
    ssize_t n = stream_.send(data, static_cast<unsigned long>(std::max(length, 0)));
    if (n < 0) {
        int error = QOXSocket::error();
        if (!wouldBlock(error))
            traceError("send", "Failed to send ", error);
        return -1;
    }
    if (n < length) {
        if (traceOn(TLevel::SEVERE))
            trace(TLevel::SEVERE, "sendPlain", "CONGESTION: Sent " + n2s(n) + " out of " + n2s(length) + " bytes");
        return static_cast<int>(n);
    }
    if (SslManager::mediaDebug() == 1 && traceOn(TLevel::SEVERE)) {
        char peer[25];
        remoteAddr_.addr_to_string(peer, sizeof peer);
        trace(TLevel::SEVERE, "sendPlain", "Sent " + n2s(n) + " bytes of " + n2s(length) + " bytes to " + peer);
    }
    return static_cast<int>(n);
}

bool SslConnectionImplementation::send(const char* data, int length)
{
    if (halted_) {
        refuseSend("API ERROR: Not allowed to call send() when halted", false);
        return false;
    }
    if (state_ != SS_READY) {
        refuseSend(API_ERROR, true);
        return false;
    }
    if (failed_)
        return false;
    if (length <= 0)
        return length == 0;

    // A message longer than one record takes several writes; each goes on where the last ended.
    int written = 0;
    while (written < length) {
        ERR_clear_error();
        int result = SSL_write(ssl_, data + written, length - written);
        int errorClass = tlsErrorClass(result);
        if (errorClass == SSL_ERROR_NONE) {
            written += result;
            continue;
        }
        if (errorClass == SSL_ERROR_WANT_WRITE) {
            trace(TLevel::SEVERE, "send", "SSL WANT WRITE");
            keepRemainder(data + written, length - written);
            halted_ = true;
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
    if (state_ == SS_CONNECTING) {
        completeConnect();
        return 0;
    }
    if (failed_ || !halted_) {
        stream_.unregisterWriteKey();
        return 0;
    }
    if (sendRemaining() == 0)
        resumeAfterRemainder();
    return 0;
}

void SslConnectionImplementation::resumeAfterRemainder()
{
    stream_.unregisterWriteKey();
    halted_ = false;
    if (connectionListener_)
        connectionListener_->onResumed(facade_);
}

int SslConnectionImplementation::sendRemaining()
{
    if (pending_.empty()) {
        trace(TLevel::SEVERE, "sendRemaining", "No remaining data ????????");
        return 0;
    }
    trace(TLevel::INFO, "sendRemaining", "Trying to send remaining data");
    while (!pending_.empty()) {
        ERR_clear_error();
        int result = SSL_write(ssl_, pending_.data(), pending_.size());
        int errorClass = tlsErrorClass(result);
        if (errorClass == SSL_ERROR_NONE) {
            pending_.written(result);
            continue;
        }
        if (errorClass != SSL_ERROR_WANT_WRITE)
            failSend(result, errorClass);
        return -1;
    }
    pending_.clear();
    return 0;
}

void SslConnectionImplementation::refuseSend(const char* firstLine, bool abortLine)
{
    trace(TLevel::SEVERE, "send", firstLine);
    if (abortLine)
        trace(TLevel::SEVERE, "send", ABORTING);
    shutdownTls(false);
    markFailed();
}

void SslConnectionImplementation::failSend(int result, int errorClass)
{
    const char* reason = UNKNOWN_REASON;
    if (errorClass == SSL_ERROR_WANT_READ) {
        trace(TLevel::SEVERE, "send", "SSL WANT READ");
        trace(TLevel::SEVERE, "send", ABORTING);
        shutdownTls(false);
    } else if (errorClass == SSL_ERROR_ZERO_RETURN) {
        trace(TLevel::SEVERE, "send", "SSL ERROR ZERO RETURN");
        shutdownTls(true);
        reason = ZERO_RETURN_REASON;
    } else {
        trace(TLevel::SEVERE, "send", "SSL UNKNOWN ERROR RETURN");
        printSslStatus(result);
        shutdownTls(true);
    }
    markFailed();
    // The user is inside send() or waits for onResumed: tell it from the next reactor pass.
    reportLossSoon(reason);
}

// ---------------------------------------------------------------------------------------------
// Failure and loss

int SslConnectionImplementation::tlsErrorClass(int result)
{
    int errorClass = SSL_get_error(ssl_, result);
    if (errorClass == SSL_ERROR_SSL || errorClass == SSL_ERROR_SYSCALL)
        fatalTlsError_ = true;
    return errorClass;
}

void SslConnectionImplementation::shutdownTls(bool withStatus)
{
    // After a fatal error, or before a session exists, there is no close alert to send.
    if (ssl_ && !fatalTlsError_ && SSL_is_init_finished(ssl_)) {
        ERR_clear_error();
        int result = SSL_shutdown(ssl_);
        if (withStatus && result < 0)
            printSslStatus(result);
    }
    ERR_clear_error();
}

void SslConnectionImplementation::printSslStatus(int result)
{
    int errorClass = SSL_get_error(ssl_, result);
    switch (errorClass) {
    case SSL_ERROR_NONE:
        trace(TLevel::INFO, "printSslStatus", "SSL ERROR NONE");
        break;
    case SSL_ERROR_WANT_READ:
        trace(TLevel::INFO, "printSslStatus", "SSL WANT READ");
        break;
    case SSL_ERROR_WANT_WRITE:
        trace(TLevel::INFO, "printSslStatus", "SSL WANT WRITE");
        break;
    case SSL_ERROR_SYSCALL:
        trace(TLevel::INFO, "printSslStatus", "SSL ERROR SYSCALL");
        break;
    case SSL_ERROR_ZERO_RETURN:
        trace(TLevel::INFO, "printSslStatus", "SSL ERROR ZERO RETURN");
        break;
    default: {
        int savedErrno = errno;
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        if (traceOn(TLevel::INFO)) {
            trace(TLevel::INFO, "printSslStatus", "SSL UNKNOWN PROBLEM, code=" + n2s(errorClass));
            trace(TLevel::INFO, "printSslStatus", std::string("GET_ERROR=") + text);
        }
        traceError("printSslStatus", "SSL UNKNOWN PROBLEM, errno=", savedErrno);
        break;
    }
    }
}

void SslConnectionImplementation::markFailed()
{
    // Nothing more is read or written: no reason to let the reactor report the socket.
    failed_ = true;
    halted_ = false;
    pending_.clear();
    if (stream_.valid())
        stream_.unregisterAll();
}

void SslConnectionImplementation::reportLossSoon(const std::string& reason)
{
    pendingLossReason_ = reason;
    lossPending_ = true;
    deferredTimer_.start(NEXT_PASS, Timer::ONCE, &deferredTimer_);
}

void SslConnectionImplementation::reportPendingLoss()
{
    lossPending_ = false;
    const std::string reason = pendingLossReason_;
    close();
    reportLoss(reason);
}

void SslConnectionImplementation::reportLoss(const std::string& reason)
{
    if (connectionListener_)
        connectionListener_->onConnectionLost(facade_, reason); // last: the user may release us here
}

// ---------------------------------------------------------------------------------------------
// Tracing

bool SslConnectionImplementation::traceOn(int level) const
{
    return Trace::isOn(TGroup::TCP, level);
}

void SslConnectionImplementation::trace(int level, const char* method, const std::string& text) const
{
    if (traceOn(level))
        Trace::log(TGroup::TCP, level, CLASSNAME, method, connectionId_, text);
}

void SslConnectionImplementation::traceError(const char* method, const std::string& text, int error) const
{
    Trace::logIdErr(CLASSNAME, method, connectionId_, text, error);
}
