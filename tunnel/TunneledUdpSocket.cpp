/*
 * Offers a UDP-style socket whose datagrams travel through a media tunnel to a relay leg. Each
 * answer triggers the next step: startReservation() asks for a leg, reserveLegOk() joins it,
 * joinLegOk() creates the tunnel, and connIsUp() makes the socket Active. Only then do send() and
 * deliver() pass data. After destroy() the object lives on until the outstanding answers have come
 * and the leg is given back, then deletes itself through release_.
 */
#include "tunnel/TunneledUdpSocket.h"

#include "sdk/core/Config.h"
#include "sdk/core/ConnectError.h"
#include "sdk/core/MediaTransportType.h"
#include "sdk/core/Subsystems.h"
#include "stun/stun.h"
#include "tunnel/MediaFrame.h"
#include "tunnel/MediaTunnel.h"
#include "tunnel/Registration.h"
#include "tunnel/TunnelMgr.h"
#include "tunnel/TunneledControlSocketPair.h"
#include "tunnel/TunneledUdpSocketListener.h"
#include "util/StringUtil.h"

#include <cstring>

const char* const TunneledUdpSocket::CLASSNAME = "TunneledUdpSocket";

namespace {

const char* const LOOPBACK = "127.0.0.1";
// LOOPBACK as a number in host byte order, the form haddr() is compared with.
const unsigned int LOOPBACK_ADDRESS = 0x7F000001;
const int STUN_HEADER_BYTES = 20;
// The largest value of the 2-byte count in front of a frame; it covers the kind byte and the data,
// not itself.
const int MAX_FRAME_COUNT = 0xFFFF;
// Kept byte for byte, both blanks before the state included: log readers match this text.
const char* const UNEXPECTED_STATE = "ERROR: Internal error:unexpected state  ";

// The casts to unsigned char matter where char is signed: a byte such as 0x80 would otherwise turn
// negative and spoil the upper bits.
unsigned readBigEndian16(const char* data)
{
    return static_cast<unsigned>(static_cast<unsigned char>(data[0])) << 8 | static_cast<unsigned char>(data[1]);
}

void writeBigEndian16(char* data, unsigned value)
{
    data[0] = static_cast<char>((value >> 8) & 0xFF);
    data[1] = static_cast<char>(value & 0xFF);
}

// The first byte of RTP and RTCP has version bits set; STUN's top two bits are clear.
bool isStunMessage(const char* data, int length)
{
    return length > 8 && (static_cast<unsigned char>(data[0]) & 0xC0) == 0 && ourstun::stunIsStunPacket(data, length);
}

void writeTrailer(char* trailer, const InetAddr& address)
{
    const unsigned int host = address.haddr();
    trailer[0] = static_cast<char>(host >> 24);
    trailer[1] = static_cast<char>(host >> 16);
    trailer[2] = static_cast<char>(host >> 8);
    trailer[3] = static_cast<char>(host);
    writeBigEndian16(trailer + 4, address.hport());
}

// Reverses writeTrailer(): the halves 0x0A00 and 0x0005 join to 0x0A000005, and the port follows
// at offset 4. The caller must make sure that six bytes are there.
InetAddr readTrailer(const char* trailer)
{
    const unsigned int host = readBigEndian16(trailer) << 16 | readBigEndian16(trailer + 2);
    return InetAddr(static_cast<unsigned short>(readBigEndian16(trailer + 4)), host);
}

} // namespace

const char* TunneledUdpSocket::stateName(e_TunnelState state)
{
    switch (state) {
    case Idle:
        return "Idle";
    case Reserving:
        return "Reserving";
    case Releasing:
        return "Releasing";
    case Joining:
        return "Joinin"; // kept byte for byte: log readers match this name
    case WaitingActive:
        return "WaitingActive";
    case Active:
        return "Active";
    case Destroy:
        return "Destroy";
    }
    return "Unknown";
}

// The pairs list the permitted state changes. Destroy has no way out, and Idle leads only to
// Reserving because destroy() frees an idle socket at once. logId_ is built from the members,
// since the parameters have been moved from by then, and state_ keeps its address.
TunneledUdpSocket::TunneledUdpSocket(TunneledUdpSocketListener* listener, Registration* registration,
                                     std::string remoteUser, std::string callInitiator, std::string mediaName,
                                     std::string callId, UdpListener* rtpListener, unsigned frameBufferSize)
    : UdpSocket(this, PSEUDO_RTP_PORT, ""),
      listener_(listener),
      registration_(registration),
      mediaName_(std::move(mediaName)),
      remoteUser_(std::move(remoteUser)),
      callInitiator_(std::move(callInitiator)),
      callId_(std::move(callId)),
      logId_(callId_ + "/" + mediaName_),
      rtpListener_(rtpListener),
      state_(Idle, stateName,
             {{Idle, Reserving},
              {Reserving, Joining},
              {Reserving, Releasing},
              {Reserving, Idle},
              {Reserving, Destroy},
              {Releasing, Idle},
              {Releasing, Destroy},
              {Joining, WaitingActive},
              {Joining, Active},
              {Joining, Releasing},
              {Joining, Idle},
              {Joining, Destroy},
              {WaitingActive, Active},
              {WaitingActive, Releasing},
              {WaitingActive, Idle},
              {WaitingActive, Destroy},
              {Active, Releasing},
              {Active, Idle},
              {Active, Destroy}},
             TGroup::MEDIA_CTRL, CLASSNAME, &logId_),
      frameBufferSize_(static_cast<int>(frameBufferSize)),
      frame_(std::make_unique<char[]>(frameBufferSize)),
      release_([this] { delete this; })
{
}

// The tunnel was created with this object as its receiver, so it is stopped and released before
// the object goes.
TunneledUdpSocket::~TunneledUdpSocket()
{
    closeTunnel();
}

bool TunneledUdpSocket::open(bool)
{
    return startReservation(MediaTransportType::UP_DOWN_TCP_TCP);
}

// True means only that the request was made; the outcome comes through reserveLegOk() or
// reserveLegFailed(). The state changes before the request, so that even an immediate answer would
// find Reserving.
bool TunneledUdpSocket::startReservation(MediaTransportType* transport)
{
    if (!state_.is(Idle))
        return false;
    moveTo(Reserving);
    registration_->reserveLeg(this, remoteUser_, transport, true, true, callId_, mediaName_);
    return true;
}

// Closing leaves the leg and the tunnel alone; destroy() is what gives them up.
void TunneledUdpSocket::close() {}

bool TunneledUdpSocket::isOpen()
{
    return state_.is(Active);
}

void TunneledUdpSocket::setListener(UdpListener* listener)
{
    rtpListener_ = listener;
}

// Both values are read when joinLegOk() creates the tunnel, so they must be set before that; a
// later call does not reach a tunnel already made.
void TunneledUdpSocket::setTunnelParam(unsigned bitRateKbits, bool multi)
{
    bitRate_ = bitRateKbits;
    multi_ = multi;
}

bool TunneledUdpSocket::hasUdpRelayAddress(InetAddr&)
{
    return false;
}

// The smaller of the buffer size and the largest countable frame, less the header. With a 2-byte
// count and a 3-byte header, a 1500-byte buffer carries 1497 bytes, and even a huge one stops at
// 65534, where the count reaches 65535.
int TunneledUdpSocket::maxDatagram() const
{
    return std::min(frameBufferSize_, MAX_FRAME_COUNT + MediaFrame::LENGTH_BYTES) - MediaFrame::HEADER_BYTES;
}

// Refuses the datagram instead of queueing it when the socket is not Active, the tunnel is
// congested or the size does not fit. An empty datagram is allowed and goes out as a bare header.
bool TunneledUdpSocket::send(const char* data, int length)
{
    if (!state_.is(Active) || congested_ || length < 0 || length > maxDatagram() || tunnel_ == nullptr)
        return false;
    // The extra one is the kind byte: 160 bytes of data give a count of 161.
    writeBigEndian16(frame_.get(), static_cast<unsigned>(length + 1));
    frame_[MediaFrame::LENGTH_BYTES] = static_cast<char>(control_ ? MediaFrame::KIND_CONTROL : MediaFrame::KIND_MEDIA);
    if (length > 0)
        std::memcpy(frame_.get() + MediaFrame::HEADER_BYTES, data, static_cast<size_t>(length));
    return tunnel_->sendToConn(frame_.get(), length + MediaFrame::HEADER_BYTES, true);
}

// Only STUN carries its destination along; for other data `to` is ignored and the datagram goes
// wherever the leg leads.
bool TunneledUdpSocket::sendTo(const char* data, int length, const InetAddr& to)
{
    if (data != nullptr && ourstun::stunIsStunPacket(data, length))
        return sendStun(data, length, to);
    return send(data, length);
}

bool TunneledUdpSocket::sendTo(const char* data, int length, const char* host, int port)
{
    return sendTo(data, length, InetAddr(static_cast<unsigned short>(port), host));
}

// The relay routes a STUN message by its trailer, so one is never sent without it.
bool TunneledUdpSocket::sendStun(const char* data, int length, const InetAddr& to)
{
    if (length + TRAILER_BYTES > maxDatagram()) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "sendTo", logId_,
                  "stun message of " + n2s(length) + " bytes too long for its trailer");
        return false;
    }
    // The caller's data has no room for the trailer, so the message is copied. Its own STUN length
    // field stays unchanged, which lets deliver() recognise a trailer by the surplus bytes.
    stunBuffer_.resize(static_cast<size_t>(length + TRAILER_BYTES));
    std::memcpy(stunBuffer_.data(), data, static_cast<size_t>(length));
    writeTrailer(stunBuffer_.data() + length, to);
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "sendTo", logId_, "sending stun to " + to.get_host_addr_port());
    return send(stunBuffer_.data(), length + TRAILER_BYTES);
}

// Gives up the socket from whatever state it is in. The caller must not use the pointer
// afterwards, since the object may be deleted at once or by a later answer. A repeated call while
// in Destroy does nothing.
void TunneledUdpSocket::destroy()
{
    switch (state_.get()) {
    case Idle:
        releaseSelf();
        return;
    // The leg is joined, so it has to be released; the answer to that request then frees the
    // object.
    case WaitingActive:
    case Active:
        closeTunnel();
        sendRelease();
        moveTo(Destroy);
        return;
    // An answer is still due and finishes the job in Destroy: a reserved or joined leg is released
    // first, while a failed reservation or a release answer frees the object directly.
    case Reserving:
    case Releasing:
    case Joining:
        moveTo(Destroy);
        return;
    case Destroy:
        return;
    }
}

void TunneledUdpSocket::storeReservation(const std::string& meHostName, const std::string& meHostAddress, int tcpPort,
                                         int legId, int challenge)
{
    legId_ = legId;
    challenge_ = challenge;
    meHostName_ = meHostName;
    meHostAddress_ = meHostAddress;
    tcpPort_ = tcpPort;
}

void TunneledUdpSocket::reserveLegOk(std::string meHostName, std::string meHostAddress, int tcpPort, int, int legId,
                                     int challenge)
{
    // Puts off the deletion while this method runs, in case something called from here ends in
    // releaseSelf(). The other callbacks hold the object for the same reason.
    DeferredRelease::Hold hold(release_);
    // Stored before the state is looked at, because the Destroy branch needs the new leg id for
    // its release request.
    storeReservation(meHostName, meHostAddress, tcpPort, legId, challenge);
    switch (state_.get()) {
    case Reserving:
        moveTo(Joining);
        registration_->joinLeg(this, remoteUser_, callInitiator_, mediaName_, legId_, callId_);
        break;
    case Destroy:
        sendRelease();
        break;
    default:
        logUnexpected("reserveLegOk", UNEXPECTED_STATE + std::string(state_.name()));
    }
}

void TunneledUdpSocket::reserveLegFailed(std::string error)
{
    DeferredRelease::Hold hold(release_);
    // No leg was reserved, so there is nothing to release and the object can go.
    if (state_.is(Destroy)) {
        releaseSelf();
        return;
    }
    // An unexpected state is logged but handled like the expected one: the tunnel, if there is
    // one, is closed and the socket returns to Idle.
    if (!state_.is(Reserving))
        logUnexpected("reserveLegFailed", "ERROR: Internal error:unexpected state for " + mediaName_);
    closeTunnel();
    // Idle is set before the listener hears of the failure, so that it may start a new reservation
    // from within onRelayFailed().
    moveTo(Idle);
    tellFailed(error);
}

void TunneledUdpSocket::joinLegOk()
{
    DeferredRelease::Hold hold(release_);
    switch (state_.get()) {
    case Joining:
        // Set before the tunnel is created, because connIsUp() and connIsDown() treat the
        // connection as expected only from this state on.
        moveTo(WaitingActive);
        createMediaTunnel();
        break;
    case Destroy:
        sendRelease();
        break;
    default:
        logUnexpected("joinLegOk", UNEXPECTED_STATE + std::string(state_.name()));
    }
}

// The reservation succeeded even though the join did not, so the leg still has to be released, and
// the socket becomes Idle only with that answer. In Destroy the listener is no longer told.
void TunneledUdpSocket::joinLegFailed(std::string error)
{
    DeferredRelease::Hold hold(release_);
    switch (state_.get()) {
    case Joining:
        moveTo(Releasing);
        sendRelease();
        break;
    case Destroy:
        sendRelease();
        return;
    default:
        logUnexpected("joinLegFailed", UNEXPECTED_STATE + std::string(state_.name()));
    }
    tellFailed(error);
}

// The last step of both endings: a failed or dropped leg leaves the socket Idle and ready for
// another reservation, while a destroyed socket is deleted.
void TunneledUdpSocket::releaseLegOk()
{
    DeferredRelease::Hold hold(release_);
    switch (state_.get()) {
    case Releasing:
        moveTo(Idle);
        break;
    case Destroy:
        releaseSelf();
        break;
    default:
        logUnexpected("releaseLegOk", std::string("ERROR: Internal error:unexpected state ") + state_.name());
    }
}

// The server may keep the leg: that is worth a line even though the socket moves on.
void TunneledUdpSocket::releaseLegFailed(std::string error)
{
    DeferredRelease::Hold hold(release_);
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "releaseLegFailed", logId_,
              "WARNING: Failed to release leg " + n2s(legId_) + ", reason = " + error);
    switch (state_.get()) {
    case Releasing:
        moveTo(Idle);
        break;
    case Destroy:
        releaseSelf();
        break;
    default:
        // Kept byte for byte, the small "internal" included: log readers match this text.
        logUnexpected("releaseLegFailed", std::string("ERROR: internal error:unexpected state ") + state_.name());
    }
}

void TunneledUdpSocket::createMediaTunnel()
{
    tunnel_ =
        openMediaTunnel(mediaName_, meHostName_, tcpPort_, legId_, challenge_, static_cast<int>(bitRate_), multi_);
}

// Null when there is no tunnel manager; send() and closeTunnel() both check for that.
MediaTunnel* TunneledUdpSocket::openMediaTunnel(const std::string& name, const std::string& host, int port, int legId,
                                                int challenge, int bitRate, bool enableCongestionControl)
{
    TunnelMgr* manager = Subsystems::getTunnelMgr();
    if (manager == nullptr)
        return nullptr;
    return manager->createMediaTunnel(name, this, host, port, legId, challenge, bitRate, false,
                                      enableCongestionControl);
}

void TunneledUdpSocket::closeMediaTunnel(MediaTunnel*& tunnel)
{
    if (TunnelMgr* manager = Subsystems::getTunnelMgr())
        manager->releaseMediaTunnel(tunnel);
}

// Stops the tunnel before handing it back, then clears the pointer, so a second call, such as the
// destructor's after destroy(), does nothing.
void TunneledUdpSocket::closeTunnel()
{
    if (tunnel_ == nullptr)
        return;
    tunnel_->stop();
    closeMediaTunnel(tunnel_);
    tunnel_ = nullptr;
}

void TunneledUdpSocket::connIsUp()
{
    DeferredRelease::Hold hold(release_);
    switch (state_.get()) {
    case WaitingActive:
        moveTo(Active);
        // Clears what an earlier connection of this socket may have left; otherwise send() would
        // go on refusing data.
        congested_ = false;
        tunnel_->setListener(this);
        tunnel_->start();
        if (listener_ != nullptr) {
            // A companion set through setCompanion(), or kept from an earlier connection, is used
            // again. It must exist before the listener is told, as control frames are dropped
            // without one.
            if (!companion_)
                companion_ = std::make_unique<TunneledControlSocketPair>(this);
            tellEstablished();
        }
        break;
    case Destroy:
        closeTunnel();
        break;
    default:
        logUnexpected("connIsUp", std::string("ERROR: Internal error:unexpected state ") + state_.name());
    }
}

// Covers both a tunnel that never came up and one that broke. The state is already Releasing when
// the listener is told, so a new reservation is refused until the release is answered. A null
// error gives an empty reason.
void TunneledUdpSocket::connIsDown(ConnectError* error)
{
    DeferredRelease::Hold hold(release_);
    switch (state_.get()) {
    case WaitingActive:
    case Active:
        closeTunnel();
        sendRelease();
        moveTo(Releasing);
        tellFailed(error != nullptr ? error->toString() : std::string());
        break;
    case Destroy:
        closeTunnel();
        break;
    default:
        logUnexpected("connIsDown", std::string("ERROR: Internal error:unexpected state ") + state_.name());
    }
}

// From here until connIsReady(), send() returns false and the datagrams are not kept.
void TunneledUdpSocket::connIsCongested()
{
    congested_ = true;
}

void TunneledUdpSocket::connIsReady()
{
    congested_ = false;
}

// Expects the frame with its count still in front. One too short to hold a kind byte is ignored,
// and a kind other than media is treated as control.
void TunneledUdpSocket::receiveFromConn(char* frame, int length)
{
    if (length <= MediaFrame::LENGTH_BYTES)
        return;
    const bool isRtp = frame[MediaFrame::LENGTH_BYTES] == static_cast<char>(MediaFrame::KIND_MEDIA);
    deliver(frame + MediaFrame::HEADER_BYTES, length - MediaFrame::HEADER_BYTES, isRtp, "receiveFromConn");
}

UdpListener* TunneledUdpSocket::receiverOf(bool isRtp)
{
    if (isRtp)
        return rtpListener_;
    return companion_ ? companion_->getUdpListener() : nullptr;
}

// Drops the data unless the socket is Active and a receiver is set. For anything but STUN, the
// receiver gets a default-constructed sender address.
void TunneledUdpSocket::deliver(char* data, int length, bool isRtp, const char* method)
{
    UdpListener* receiver = receiverOf(isRtp);
    if (!state_.is(Active) || receiver == nullptr)
        return;
    InetAddr from;
    if (isStunMessage(data, length)) {
        // STUN's length field, at offset 2, does not count the 20-byte header. A field of 12 means
        // a message of 32 bytes; if 38 arrive, the last six are the sender's address and are cut
        // off before delivery. If exactly 32 arrive, the pseudo address stands in.
        const int declared = static_cast<int>(readBigEndian16(data + 2)) + STUN_HEADER_BYTES;
        if (length > declared) {
            length -= TRAILER_BYTES;
            from = readTrailer(data + length);
        } else {
            from = pseudoAddress(isRtp);
        }
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, method, logId_,
                  "receiving stun from " + from.get_host_addr_port());
    }
    // The receiver may call destroy() from onInput(), so the object is held until that returns.
    DeferredRelease::Hold hold(release_);
    receiver->onInput(data, length, from);
}

// Uses the leg id from the last storeReservation(), so it makes sense only after a reservation has
// succeeded.
void TunneledUdpSocket::sendRelease()
{
    registration_->releaseLeg(this, callId_, legId_);
}

void TunneledUdpSocket::tellFailed(const std::string& reason)
{
    if (listener_ != nullptr)
        listener_->onRelayFailed(reason);
}

void TunneledUdpSocket::tellEstablished()
{
    if (listener_ != nullptr)
        listener_->onRelayEstablished();
}

void TunneledUdpSocket::logUnexpected(const char* method, const std::string& text)
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::SEVERE, method, logId_, text);
}

void TunneledUdpSocket::setCompanion(std::unique_ptr<TunneledControlUdpSocket> companion)
{
    companion_ = std::move(companion);
}

// Recognises the addresses pseudoAddress() makes; loopback with another port does not count.
bool TunneledUdpSocket::isPseudoAddress(const InetAddr& address)
{
    return address.haddr() == LOOPBACK_ADDRESS &&
           (address.hport() == PSEUDO_RTP_PORT || address.hport() == PSEUDO_RTCP_PORT);
}

// Compares text without resolving names. Before a configuration exists, the built-in default
// placeholder is used.
bool TunneledUdpSocket::isPseudoAddress(const std::string& host)
{
    if (host == LOOPBACK)
        return true;
    const Config* config = Subsystems::getConfig();
    const std::string placeholder =
        config != nullptr ? config->getPseudoHostName() : Config::defaultText("pseudoHostName");
    return host == placeholder;
}

InetAddr TunneledUdpSocket::pseudoAddress(bool isRtp)
{
    return InetAddr(static_cast<unsigned short>(isRtp ? PSEUDO_RTP_PORT : PSEUDO_RTCP_PORT), LOOPBACK_ADDRESS);
}

// This object is its own listener in the UdpSocket base, but its data arrives through
// receiveFromConn(), so these callbacks have nothing to do.
void TunneledUdpSocket::onInput(char*, int, const InetAddr&) {}

void TunneledUdpSocket::onError(std::string, QoxIcmpError) {}

void TunneledUdpSocket::onClosed(std::string) {}
