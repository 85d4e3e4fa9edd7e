/*
 * Carries one leg of a media tunnel, either as separate frames or, with guaranteed transport, as a
 * plain byte stream. The TunnelHandler delivers a connection through connIsUp(), where this object
 * takes over as listener of its TCP or SSL transport. Input then runs through receive() to the
 * media listener, cut into frames by the splitter unless it is a stream. Output goes straight to
 * the transport until a write is refused; from then until the transport resumes, frames are
 * refused and stream bytes wait. Losses meet in goDown(), which detaches the transport and
 * schedules a single report to the owner.
 */
#include "tunnel/MediaConnection.h"

#include "net/SslConnection.h"
#include "net/TcpConnection.h"
#include "net/TcpConnectionImplementation.h"
#include "sdk/core/ConnectError.h"
#include "tunnel/MediaConnectionOwner.h"
#include "tunnel/MediaTunnelListener.h"
#include "tunnel/base/TunnelConnection.h"
#include "tunnel/base/TunnelHandler.h"
#include "util/NumberFormat.h"
#include "util/TraceFunctor.h"

const char* const MediaConnection::CLASSNAME = "MediaConnection";

MediaConnection::MediaConnection(MediaConnectionOwner* tunnel, int index, std::string name,
                                 MediaTunnelListener* listener, std::string host, int port, int legId, int challenge,
                                 int bitRate, bool tcpNoDelay, bool guaranteedTransport, bool startWhenUp)
    : logId_(name + "-" + n2s(index)),
      tunnel_(tunnel),
      listener_(listener),
      index_(index),
      guaranteedTransport_(guaranteedTransport),
      tcpNoDelay_(tcpNoDelay),
      startWhenUp_(startWhenUp)
{
    // A stream gets no splitter, so receive() must branch off for guaranteed transport before it
    // touches this pointer.
    if (!guaranteedTransport_)
        splitter_ =
            std::make_unique<MediaFrameSplitter>([this](char* frame, int length) { return deliver(frame, length); });
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "MediaConnection", logId_, "Creating multi-tunnel with id = " + n2s(index));
    // May report a failure from inside: goDown only schedules the report.
    handler_ = std::make_unique<TunnelHandler>(name, this, host, port, legId, challenge, bitRate);
}

MediaConnection::~MediaConnection()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "~MediaConnection", logId_, "Deleting multi-tunnel");
    // Detached before the handler is destroyed, so that the transport cannot call back into a
    // half-destroyed object.
    letGoOfTransport();
    handler_.reset();
}

void MediaConnection::connIsUp(TunnelConnection* connection)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsUp", logId_,
              "The media-tunnel is up, listener at " + n2s(static_cast<const void*>(tunnel_)));
    connection_ = connection;
    connection_->setListener(this);
    up_ = true;
    // Either transport may be missing. With neither, sendToConn() refuses everything and input can
    // come only through receiveFromConn().
    tcp_ = connection_->getTcp();
    if (tcp_ != nullptr) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsUp", logId_, "Set myself as TCP-listener");
        tcp_->setListener(this);
        tcp_->setTcpNoDelay(tcpNoDelay_);
    }
    ssl_ = connection_->getSsl();
    if (ssl_ != nullptr) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsUp", logId_, "Set myself SSL-listener");
        ssl_->setListener(this);
        ssl_->setTcpNoDelay(tcpNoDelay_);
    }
    // Receiving starts only after the transport listeners are set, so the first bytes already take
    // the direct path.
    if (startWhenUp_)
        connection_->start();
    tunnel_->connIsUp(this, index_);
}

void MediaConnection::start()
{
    if (connection_ == nullptr) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "start", logId_, "ERROR: HAVE NO TUNNEL-CONNECTION TO START");
        return;
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "start", logId_, "Starting receiver");
    connection_->start();
}

void MediaConnection::stop()
{
    if (connection_ == nullptr) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "stop", logId_, "ERROR: HAVE NO TUNNEL-CONNECTION TO STOP");
        return;
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "stop", logId_, "Stopping receiver");
    connection_->stop();
}

void MediaConnection::close()
{
    // Set before the teardown, so that a loss signalled while closing is ignored by goDown(). A
    // report already scheduled is withdrawn too: after close() the owner hears of no loss.
    closed_ = true;
    downReport_.cancel();
    // The transport may go with the layer stack: let go of it first.
    letGoOfTransport();
    if (connection_ != nullptr)
        connection_->close();
    connection_ = nullptr;
    up_ = false;
    handler_->close();
}

void MediaConnection::endStream()
{
    // Has an effect only on a live stream and only once; framed media has no end to mark.
    if (!guaranteedTransport_ || closed_ || downError_ != nullptr || ending_)
        return;
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "endStream", logId_,
              "Ending the stream, " + n2s(static_cast<int>(waiting_.size())) + " B still waiting" +
                  (congested_ ? " behind a congested transport" : ""));
    // From here on sendToConn() refuses new bytes, so what is waiting can only drain.
    ending_ = true;
    endOutputIfSent();
}

// Once the transport holds nothing more of the stream: before, the half-close would cut it.
void MediaConnection::endOutputIfSent()
{
    // Tried from endStream() and again whenever the transport is ready; the flag keeps the
    // half-close to one attempt.
    if (!ending_ || outputEnded_ || congested_ || !waiting_.empty())
        return;
    outputEnded_ = true;
    // With SSL only, or when the shutdown fails, the output stays open.
    if (tcp_ != nullptr && tcp_->shutdownOutput())
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "endStream", logId_, "Stream sent, output ended");
    else
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "endStream", logId_,
                  "Stream sent, output left open until the far end closes");
}

int MediaConnection::getLocalPort() const
{
    return up_ && connection_ != nullptr ? connection_->getLocalPort() : 0;
}

void MediaConnection::setListener(MediaTunnelListener* listener)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "setListener", logId_, "Set media-listener");
    listener_ = listener;
}

void MediaConnection::noteFirstInput(InputPath path)
{
    if (!firstInput_)
        return;
    firstInput_ = false;
    if (path == InputPath::TCP)
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "receive", logId_, "GOOD, receiving media directly from TCP");
    else if (path == InputPath::SSL)
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "receive", logId_, "GOOD, receiving media directly from SSL");
    else
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "receive", logId_,
                  "NOT SO GOOD, RECEIVING MEDIA VIA HANDLER (NOT DIRECTLY FROM TCP)");
}

void MediaConnection::onInput(TcpConnection*, char* data, int length)
{
    noteFirstInput(InputPath::TCP);
    receive(data, length);
}

void MediaConnection::onInput(SslConnection*, char* data, int length)
{
    noteFirstInput(InputPath::SSL);
    receive(data, length);
}

void MediaConnection::receiveFromConn(char* data, int length)
{
    noteFirstInput(InputPath::HANDLER);
    receive(data, length);
}

void MediaConnection::receive(char* data, int length)
{
    // downError_ also marks the time between a loss and its report, when late input must no longer
    // reach the listener.
    if (closed_ || downError_ != nullptr)
        return;
    if (guaranteedTransport_) {
        deliver(data, length);
        return;
    }
    if (length < 1) {
        VDC_TRACE(TGroup::MEDIA, TLevel::WARNING, "receive", logId_, "No bytes received");
        return;
    }
    // The splitter calls deliver() from inside feed(). If the listener closes the connection
    // there, goDown() below finds closed_ set and does nothing.
    if (!splitter_->feed(data, length)) {
        // The frame cannot be collected, so no later frame can be found: the leg is lost.
        VDC_TRACE(TGroup::MEDIA, TLevel::SEVERE, "receive", logId_,
                  "ERROR: FRAME LONGER THAN " + n2s(MediaFrame::MAX_COLLECTED) + " BYTES, CLOSING");
        goDown(ConnectError::TCP_LOST);
    }
}

// False once the listener closed this connection: the rest of the input is not handed on.
bool MediaConnection::deliver(char* data, int length)
{
    if (listener_ == nullptr)
        VDC_TRACE(TGroup::MEDIA, TLevel::SEVERE, "receive", logId_, "ERROR: HAVE NO LISTENER");
    else
        listener_->receiveFromConn(data, length);
    // Read after the listener returns, so the listener may close this connection inside the call
    // but must not delete it.
    return !closed_;
}

// True means the bytes were sent or, for a stream, will be sent later in order. False means the
// caller still has them: nothing is queued here for framed media.
bool MediaConnection::sendToConn(const char* data, int length, bool)
{
    if ((tcp_ == nullptr && ssl_ == nullptr) || ending_)
        return false;
    if (congested_) {
        // A stream must not lose or reorder bytes, so they queue behind those the transport still
        // holds; a media frame is turned away instead.
        if (guaranteedTransport_) {
            waiting_.append(data, length);
            return true;
        }
        VDC_TRACE(TGroup::MEDIA, TLevel::SEVERE, "sendToConn", logId_,
                  "ERROR: FAILED TO SEND MESSAGE, CONNECTION IS CONGESTED");
        return false;
    }
    const bool sent = sendOnTransport(data, length);
    if (!sent)
        connIsCongested();
    // A stream's refused bytes are kept by the transport and go out in order.
    return sent || guaranteedTransport_;
}

// Joins several frames into one TCP write. Returns how many leading frames went out whole and sets
// the sent flag of each frame.
int MediaConnection::sendFrames(MediaFrameRef* frames, int count)
{
    // Gathering is for framed media on an uncongested TCP transport; a single frame would gain
    // nothing from the copy.
    if (tcp_ == nullptr || congested_ || guaranteedTransport_ || count < 2)
        return sendOneByOne(frames, count);
    // The buffer is a member and still holds the bytes of the last call.
    gathered_.clear();
    for (int i = 0; i < count; ++i)
        gathered_.insert(gathered_.end(), frames[i].data, frames[i].data + frames[i].length);
    const int length = static_cast<int>(gathered_.size());
    int written = length;
    if (!tcp_->send(gathered_.data(), length)) {
        // Asks what the transport kept of this very write, so it must run before anything else is
        // sent.
        written = writtenOf(length);
        connIsCongested();
    }
    int taken = 0;
    // Counts frames that lie wholly within the written bytes. With frames of 100, 200 and 300
    // bytes and 350 of the 600 kept back, written is 250: the first ends at 100 and counts, the
    // second ends at 300 and does not, so taken is 1.
    for (int end = 0; taken < count && (end += frames[taken].length) <= written; ++taken)
        frames[taken].sent = true;
    for (int i = taken; i < count; ++i)
        frames[i].sent = false;
    return taken;
}

int MediaConnection::sendOneByOne(MediaFrameRef* frames, int count)
{
    int taken = 0;
    for (int i = 0; i < count; ++i) {
        frames[i].sent = sendToConn(frames[i].data, frames[i].length, true);
        // Counts only the unbroken run from the start: taken equals i just as long as no earlier
        // frame was refused.
        if (frames[i].sent && taken == i)
            ++taken;
    }
    return taken;
}

// After a refused write: what the socket took of it. The transport keeps the unwritten rest of
// a write the socket did not take whole; a failed or refused write keeps nothing and took
// nothing.
int MediaConnection::writtenOf(int length) const
{
    const int kept = tcp_ != nullptr && tcp_->implementation() != nullptr ? tcp_->implementation()->remaining() : 0;
    return kept > 0 ? length - kept : 0;
}

// Needs at least one transport; TCP is used when both are set.
bool MediaConnection::sendOnTransport(const char* data, int length)
{
    return tcp_ != nullptr ? tcp_->send(data, length) : ssl_->send(data, length);
}

void MediaConnection::connIsCongested()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsCongested", logId_, "Tcp is congested");
    // Set before the owner is told, so that a send it makes inside the call is already queued or
    // refused.
    congested_ = true;
    tunnel_->connIsCongested(this, index_);
}

void MediaConnection::connIsReady()
{
    // Cleared first, because endOutputIfSent() does nothing while congested.
    congested_ = false;
    endOutputIfSent();
    tunnel_->connIsReady(this, index_);
}

void MediaConnection::transportResumed()
{
    if (!waiting_.empty()) {
        std::string bytes;
        // Emptied before sending, as a refused write leaves its rest with the transport and
        // keeping the bytes here too would send them twice. congested_ is still set meanwhile, so
        // new stream bytes cannot overtake these.
        bytes.swap(waiting_);
        if (!sendOnTransport(bytes.data(), static_cast<int>(bytes.size())))
            return; // still congested; the transport keeps the rest and resumes again
    }
    connIsReady();
}

void MediaConnection::onResumed(TcpConnection*)
{
    transportResumed();
}

void MediaConnection::onResumed(SslConnection*)
{
    transportResumed();
}

void MediaConnection::onHandshakeReady(SslConnection*)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "onHandshakeReady", logId_, "ERROR: SHALL NEVER HAPPEN");
}

void MediaConnection::onConnectionLost(TcpConnection*)
{
    transportLost("Lost tcp-connection");
}

void MediaConnection::onConnectionLost(SslConnection*, std::string reason)
{
    transportLost("Lost tcp-connection, " + reason);
}

void MediaConnection::transportLost(const std::string& text)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onConnectionLost", logId_, text);
    if (tunnel_ == nullptr) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "onConnectionLost", logId_, "WARNING: HAVE NO LISTENER");
        return;
    }
    goDown(ConnectError::TCP_LOST);
}

void MediaConnection::connIsDown(ConnectError* error)
{
    goDown(error);
}

// Stops all input and sending now; the report follows from the next pass, outside the callback
// of the transport or handler that found the loss, so that the owner may delete this inside it.
void MediaConnection::goDown(ConnectError* error)
{
    // The first loss wins: when the transport reports one and the handler follows with another,
    // the owner gets one report, with the first error.
    if (closed_ || downError_ != nullptr)
        return;
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsDown", logId_,
              "The media-tunnel is down, " + (error != nullptr ? error->toString() : std::string("(null)")));
    // A missing error is replaced, since a non-null downError_ is what marks the connection as
    // lost.
    downError_ = error != nullptr ? error : ConnectError::UNKNOWN;
    up_ = false;
    letGoOfTransport();
    connection_ = nullptr;
    // The transport is gone, so bytes still waiting for it are dropped.
    waiting_.clear();
    downReport_.schedule();
}

void MediaConnection::letGoOfTransport()
{
    // The listener is removed while the pointer is still known; the transport itself is not
    // deleted here.
    if (tcp_ != nullptr)
        tcp_->setListener(nullptr);
    if (ssl_ != nullptr)
        ssl_->setListener(nullptr);
    tcp_ = nullptr;
    ssl_ = nullptr;
}

// Hands over the error that goDown() stored before scheduling. The owner call stays last, as no
// member may be touched after it.
void MediaConnection::reportDown()
{
    tunnel_->connIsDown(this, index_, downError_); // may delete this
}
