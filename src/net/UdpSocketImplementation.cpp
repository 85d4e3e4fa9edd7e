/*
 * Binds a UDP socket, registers it with a reactor and passes incoming datagrams to a listener, one
 * by one or a batch at a time. A readiness report enters at handle_input, and drain moves
 * datagrams from the socket into batch_ and from there to the listener. What a stopped socket
 * still holds in batch_ waits until start schedules heldDelivery_, which runs drain again. Sending
 * takes none of this path and goes straight to the descriptor without asking state_. The state
 * gates open, close, stop and start, and destroy ends the object's life through release_.
 */
#include "net/UdpSocketImplementation.h"

#include "net/UdpBatchListener.h"
#include "util/NumberFormat.h"
#include "util/QoxAssert.h"
#include "util/Reactor.h"
#include "util/TraceFunctor.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>

namespace {
const char* const CLASSNAME = "UdpSocket";
using Trace = TraceFunctor<TraceWrapper>;
using State = UdpSocketImplementation::State;

const std::initializer_list<std::pair<State, State>> ALLOWED_MOVES = {
    {State::CREATED, State::OPEN},
    {State::CLOSED, State::OPEN},
    {State::CREATED, State::CLOSED}, // the read registration failed inside open
    {State::OPEN, State::CLOSED},
};

// Failure lines of the two send forms are throttled process-wide to one in a hundred.
std::atomic<unsigned int> sendToAddressFailures{0};
// Counted apart from the other form, so that a run of failures in one does not swallow the first
// line of the other.
std::atomic<unsigned int> sendToHostFailures{0};
const unsigned int LOG_EVERY = 100;

bool wouldBlock(int err)
{
    // POSIX lets the two codes differ, so both are tested, though on Linux they are equal.
    return err == EAGAIN || err == EWOULDBLOCK;
}
} // namespace

// Neither binds nor registers; open does both. A null buffer forces the size to 0 and ownership
// off, whatever was passed. The listener goes into listener_ alone, so datagrams arrive one by one
// until setListener is called.
UdpSocketImplementation::UdpSocketImplementation(Reactor* reactor, UdpListener* listener, int localPort,
                                                 std::string debugId, char* buffer, unsigned long size, bool ownBuffer)
    : QOXDescriptorHandler(reactor),
      debugId_(std::move(debugId)),
      dgram_(QOXSocket::UDP, this),
      listener_(listener),
      state_(CREATED, stateName, ALLOWED_MOVES, TGroup::UDP, CLASSNAME, &debugId_),
      local_(static_cast<unsigned short>(localPort), 0u),
      buffer_(buffer),
      bufferSize_(buffer != nullptr ? size : 0),
      ownsBuffer_(ownBuffer && buffer != nullptr),
      heldDelivery_(makeHeldDelivery(reactor)),
      release_([this] { delete this; }, &dgram_)
{
    if (!dgram_.valid()) {
        // errno is copied first because building the message may overwrite it.
        int err = errno;
        VDC_TRACE(TGroup::UDP, TLevel::INFO, "ctor", debugId_, "Failed to create UDP socket(" + n2s(err) + ")");
        return;
    }
    if (listener_ != nullptr)
        VDC_TRACE(TGroup::UDP, TLevel::INFO, "ctor", debugId_,
                  (ownsBuffer_ ? "Created UDP socket on local port: "
                               : "Created UDP socket with user specified receive buffer on local port: ") +
                      n2s(localPort));
}

UdpSocketImplementation::~UdpSocketImplementation()
{
    freeOwnBuffer();
}

const char* UdpSocketImplementation::stateName(State s)
{
    // Indexed by the enum value, so the order must follow State: 0, 1, 2.
    static const char* const names[] = {"CREATED", "OPEN", "CLOSED"};
    return names[s];
}

std::unique_ptr<NextPass> UdpSocketImplementation::makeHeldDelivery(Reactor* reactor)
{
    return std::make_unique<NextPass>(
        reactor, [this] { deliverHeld(); }, "held datagrams");
}

// An owned buffer must come from new char[]. Clearing all three fields makes a second call
// harmless, as when the destructor follows setReceiveBuffer(nullptr, 0, false).
void UdpSocketImplementation::freeOwnBuffer()
{
    if (ownsBuffer_)
        delete[] buffer_;
    buffer_ = nullptr;
    bufferSize_ = 0;
    ownsBuffer_ = false;
}

bool UdpSocketImplementation::open(bool tos)
{
    if (!state_.is(CREATED) && !state_.is(CLOSED)) {
        VDC_TRACE(TGroup::UDP, TLevel::DEBUG, "open", debugId_, "ERROR: Wrong state");
        return false;
    }
    // A refused option is only logged; the socket is opened without it.
    if (tos && !dgram_.set_Tos(true))
        VDC_TRACE(TGroup::UDP, TLevel::SEVERE, "open", debugId_, "ERROR setting IP_TOS socketoption");
    // A failed bind leaves the state as it was, so the caller may try open again.
    if (dgram_.bind(local_) != 0) {
        int err = errno;
        if (listener_ != nullptr)
            VDC_TRACE(TGroup::UDP, TLevel::DEBUG, "open", debugId_, "ERROR: Failed to open socket (" + n2s(err) + ")");
        return false;
    }
    // With local port 0 the system picks the port during bind, so the address is read back before
    // it is used for the debug id.
    dgram_.get_local_addr(local_);
    if (debugId_.empty())
        debugId_ = local_.get_host_addr_port();
    if (dgram_.registerReadKey() < 0) {
        VDC_TRACE(TGroup::UDP, TLevel::DEBUG, "open", debugId_, "ERROR: Failed to register on selector");
        dgram_.close();
        state_.moveTo(CLOSED);
        return false;
    }
    state_.moveTo(OPEN);
    return true;
}

void UdpSocketImplementation::close()
{
    switch (state_.get()) {
    case OPEN:
        // The registration goes while the descriptor is still valid, since its number may be
        // reused once it is closed.
        dgram_.unregisterAll();
        dgram_.close();
        batch_.clear(); // lost with the socket, like what its queue still held
        heldDelivery_->cancel();
        state_.moveTo(CLOSED);
        break;
    case CREATED:
        VDC_TRACE(TGroup::UDP, TLevel::DEBUG, "close", debugId_, "Is not open");
        break;
    case CLOSED:
        VDC_TRACE(TGroup::UDP, TLevel::DEBUG, "close", debugId_, "Is already closed");
        break;
    }
}

// The listener is dropped first, so the owner hears nothing more even when freeing is put off. The
// object may be gone on return, so the caller must not touch it again.
void UdpSocketImplementation::destroy()
{
    adoptListener(nullptr);
    if (state_.is(OPEN))
        close();
    release_.release();
}

void UdpSocketImplementation::setReceiveBuffer(char* buffer, unsigned long size, bool own)
{
    freeOwnBuffer();
    buffer_ = buffer;
    bufferSize_ = buffer != nullptr ? size : 0;
    ownsBuffer_ = own && buffer != nullptr;
}

void UdpSocketImplementation::setListener(UdpListener* listener)
{
    if (listener_ != nullptr && listener != nullptr)
        VDC_TRACE(TGroup::UDP, TLevel::DEBUG, "setListener", debugId_, "WARNING: Listener was already set.");
    adoptListener(listener);
}

// Only a listener set on a socket made already is asked whether it takes batches: one given to
// the constructor may be a socket still being built around its own base.
void UdpSocketImplementation::adoptListener(UdpListener* listener)
{
    listener_ = listener;
    batchListener_ = dynamic_cast<UdpBatchListener*>(listener);
    // Asked once and kept: a listener that later wants another headroom has to be set again. A
    // null or plain listener gives 0.
    batchHeadroom_ = batchListener_ != nullptr ? batchListener_->batchHeadroom() : 0;
}

void UdpSocketImplementation::setRemoteAddrPort(const InetAddr& address)
{
    remote_ = address;
    if (debugId_.empty())
        debugId_ = address.get_host_addr_port();
}

void UdpSocketImplementation::setRemoteAddrPort(const char* host, int port)
{
    remote_ = InetAddr(static_cast<unsigned short>(port), host);
    // A null host becomes empty text here, since std::string must not be built from a null
    // pointer.
    if (debugId_.empty())
        debugId_ = std::string(host != nullptr ? host : "") + ";" + n2s(port);
}

bool UdpSocketImplementation::send(const char* data, int length)
{
    // Port 0 stands for a remote address that was never set.
    if (remote_.hport() == 0) {
        VDC_TRACE(TGroup::UDP, TLevel::DEBUG, "send", debugId_,
                  "Could not send packet. Remote address is not configured");
        return false;
    }
    return sendTo(data, length, remote_);
}

bool UdpSocketImplementation::sendQuietly(const char* data, int length, const InetAddr& to)
{
    // A negative length is refused before the cast, which would turn -1 into the largest unsigned
    // long. Stricter than sendTo: the count sent must equal the length.
    return length >= 0 && dgram_.sendto(data, static_cast<unsigned long>(length), to) == length;
}

bool UdpSocketImplementation::sendTo(const char* data, int length, const InetAddr& to)
{
    if (length >= 0 && dgram_.sendto(data, static_cast<unsigned long>(length), to) >= 0)
        return true;
    int err = errno;
    VDC_TRACE(TGroup::UDP, TLevel::DEBUG, "send", debugId_,
              "Sending packet to " + to.get_host_addr_port() + " failed (" + n2s(err) + ")");
    // fetch_add gives the count before the increase, so failures 1, 101 and 201 are logged and the
    // very first is not lost.
    if (sendToAddressFailures.fetch_add(1) % LOG_EVERY == 0)
        logSendFailure("sendTo",
                       "Could not send packet to " + to.get_host_addr_port() + ". Ignoring 100 next prinouts: ", err);
    return false;
}

bool UdpSocketImplementation::sendTo(const char* data, int length, const char* host, int port)
{
    if (port == 0) {
        VDC_TRACE(TGroup::UDP, TLevel::DEBUG, "sendTo", debugId_, "Could not send packet. Illegal port " + n2s(port));
        return false;
    }
    InetAddr to(static_cast<unsigned short>(port), host);
    if (length >= 0 && dgram_.sendto(data, static_cast<unsigned long>(length), to) >= 0)
        return true;
    int err = errno;
    if (sendToHostFailures.fetch_add(1) % LOG_EVERY == 0)
        logSendFailure("sendTo", "Could not send packet(2). Ignoring 100 next prinouts: ", err);
    return false;
}

void UdpSocketImplementation::logSendFailure(const char* method, const std::string& text, int err) const
{
    // A full send queue passes by itself, so it is traced at debug level and not logged as an
    // error.
    if (wouldBlock(err))
        VDC_TRACE(TGroup::UDP, TLevel::DEBUG, method, debugId_,
                  "Could not send packet. Receiver is swamped. Ignoring 100 next prinouts");
    else
        Trace::logIdErr(CLASSNAME, method, debugId_, text, err);
}

bool UdpSocketImplementation::set_reactor(Reactor* reactor)
{
    // Saved before unregistering so that the same interests can be set up on the new reactor. A
    // stopped socket has mask 0 and stays unregistered.
    unsigned int mask = dgram_.mask();
    if (mask != 0)
        dgram_.unregisterKey(mask);
    change_reactor(reactor);
    if (mask != 0)
        dgram_.registerKey(mask);
    // Held datagrams are handed over by the new reactor's thread.
    bool held = heldDelivery_->pending();
    // The assignment destroys the old pass, so whether it was pending had to be read before.
    heldDelivery_ = makeHeldDelivery(reactor);
    if (held)
        heldDelivery_->schedule();
    return true;
}

// The state stays OPEN and the descriptor is not closed, so start can resume. A drain in progress
// sees the missing read interest in keepsReading and ends after the current delivery.
bool UdpSocketImplementation::stop()
{
    if (!state_.is(OPEN))
        return false;
    dgram_.unregisterAll();
    return true;
}

bool UdpSocketImplementation::start()
{
    if (!state_.is(OPEN))
        return false;
    if (dgram_.registerReadKey() < 0)
        return false;
    // No readiness report may come for datagrams already read.
    if (batch_.pending())
        heldDelivery_->schedule();
    return true;
}

int UdpSocketImplementation::handle_input(QOXDescriptor* d)
{
    if (d != &dgram_)
        return 0;
    return drain();
}

void UdpSocketImplementation::deliverHeld()
{
    DeferredRelease::Hold hold(release_); // the listener may destroy the socket
    drain();
}

// Delivers what was read before, then reads batches until one comes back short (the queue is
// empty then), but never reads again once the listener closed, stopped or destroyed the
// socket: its handle number may already belong to another socket. A flooded socket stops after
// MAX_BATCHES_PER_PASS batches and is read on from the reactor's next pass, so that timers,
// other sockets and a thread's shutdown are not held up for as long as the flood lasts.
int UdpSocketImplementation::drain()
{
    // This run delivers the held datagrams itself, so a pass scheduled for them is no longer
    // needed.
    heldDelivery_->cancel();
    bool queueMayHoldMore = true;
    unsigned int batchesRead = 0;
    while (keepsReading()) {
        // Older datagrams go out before the next read, which keeps their order. Going back to the
        // loop condition after each one lets a stop or close by the listener take effect at once.
        if (batch_.pending()) {
            deliverNext();
            continue;
        }
        if (!queueMayHoldMore)
            return 0;
        // Sixteen reads get through, with counts 0 to 15; the seventeenth attempt finds 16 and
        // leaves.
        if (batchesRead++ == MAX_BATCHES_PER_PASS)
            return 0; // still readable: select reports it again on the next pass
        if (batch_.receive(dgram_, buffer_, bufferSize_, batchHeadroom_) < 0) {
            int err = errno;
            // A normal end: when the queue held exactly one full batch, the second read finds
            // nothing.
            if (wouldBlock(err))
                return 0;
            Trace::logIdErr(CLASSNAME, "handle_input", debugId_, "Error during reception", err);
            return -1;
        }
        // Noted before deliverBatch empties the batch.
        queueMayHoldMore = batch_.full();
        if (batchListener_ != nullptr)
            deliverBatch();
    }
    return 0;
}

void UdpSocketImplementation::deliverNext()
{
    // An empty datagram is legal input (MSG_TRUNC is not asked for: longer ones are cut).
    int length = batch_.take(buffer_, bufferSize_, sender_);
    // Without a listener the datagram has still been taken and is dropped, so the loop moves on.
    // The next delivery reuses buffer_ and sender_, so a listener must copy what it wants to keep.
    if (listener_ != nullptr)
        listener_->onInput(buffer_, length, sender_);
}

// The whole read in one call, each datagram where it was read.
void UdpSocketImplementation::deliverBatch()
{
    ReceivedDatagram datagrams[DatagramBatch::CAPACITY];
    int count = 0;
    // The batch is emptied before the listener is called, so a stop or close from inside
    // onInputBatch leaves nothing held. The array lives only for that call.
    while (batch_.pending()) {
        ReceivedDatagram& d = datagrams[count++];
        d.length = batch_.takeInPlace(d.data, d.from);
    }
    batchListener_->onInputBatch(datagrams, count);
}

int UdpSocketImplementation::handle_excpt(QOXDescriptor*)
{
    VDC_TRACE(TGroup::UDP, TLevel::DEBUG, "exception", debugId_, "");
    return 0;
}

int UdpSocketImplementation::handle_close(QOXDescriptor*, unsigned int)
{
    return 0;
}

int UdpSocketImplementation::handle_error(QOXDescriptor* d, unsigned int)
{
    QOX_ASSERT(d == &dgram_);
    // Closed before the listener is told, so it finds the socket already CLOSED. No member is
    // touched after onError.
    close();
    if (listener_ != nullptr)
        listener_->onError("Internal error", NO_ICMP_ERROR);
    return 0;
}
