/*
 * Relays a TCP stream between a local peer and the media engine (ME) through a media tunnel.
 * Opening reserves a leg, the answer creates the tunnel and sends the join, and a connect to the
 * local peer may run meanwhile. The join answer, the local connection and the tunnel coming up may
 * arrive in any order; each calls startProxying(), which begins once all are there. While
 * relaying, a side that cannot take more data stops reading from the other. Failures and endings
 * lead to closeAll(), which tells the session once.
 */
#include "media/AppsharingConnection.h"

#include "media/AppsharingConnectionOwner.h"
#include "media/AppsharingTcpConnectAdapter.h"
#include "media/MediaSessionOwner.h"
#include "media/MediaTunnelProvider.h"
#include "net/NetUtil.h"
#include "net/TcpConnection.h"
#include "net/TcpConnector.h"
#include "sdk/core/CallEndReason.h"
#include "sdk/core/ConnectError.h"
#include "sdk/core/MediaTransportType.h"
#include "stun/StunReactorClock.h"
#include "tunnel/MediaTunnel.h"
#include "tunnel/Registration.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const AppsharingConnection::CLASSNAME = "AppsharingConnection";

namespace {

std::string bool2s(bool value)
{
    return value ? "true" : "false";
}

} // namespace

// Handed to state_ as a plain function and also used for log texts. A value outside the
// enumeration falls through to "?".
const char* AppsharingConnection::stateName(State state)
{
    switch (state) {
    case IDLE:
        return "Idle";
    case RESERVING:
        return "Reserving";
    case RESERVED:
        return "Reserved";
    case JOINING:
        return "Joining";
    case JOINED:
        return "Joined";
    }
    return "?";
}

// The part both public ways of construction share. A StunReactorClock is made only when the
// context brings no clock. clock_ may refer to *ownClock_, so ownClock_ must stay declared before
// clock_ in the class: members are initialised in declaration order.
AppsharingConnection::AppsharingConnection(const Context& context, std::string name)
    : owner_(context.owner),
      session_(context.session),
      registration_(context.registration),
      tunnels_(context.tunnels),
      reactor_(context.reactor),
      callId_(context.owner->getCallIdentifier()),
      name_(std::move(name)),
      // A join answer counts in whatever state it arrives.
      state_(IDLE, stateName,
             {{IDLE, RESERVING},
              {RESERVING, RESERVED},
              {RESERVED, JOINING},
              {JOINING, JOINED},
              {IDLE, JOINED},
              {RESERVING, JOINED},
              {RESERVED, JOINED}},
             TGroup::MEDIA_CTRL, CLASSNAME, &name_),
      ownClock_(context.clock == nullptr ? std::make_unique<StunReactorClock>(context.reactor) : nullptr),
      clock_(context.clock != nullptr ? *context.clock : *ownClock_)
{
}

// Takes ownership of an accepted connection, which must not be null. Its input is not started
// here; startProxying() does that when there is somewhere to send it.
AppsharingConnection::AppsharingConnection(const Context& context, std::string name, TcpConnection* accepted)
    : AppsharingConnection(context, std::move(name))
{
    local_.reset(accepted);
    local_->setListener(this);
}

// Only remembers the peer. The adapter's presence is what tells open() that it has to connect
// first.
AppsharingConnection::AppsharingConnection(const Context& context, std::string name, const InetAddr& peer)
    : AppsharingConnection(context, std::move(name))
{
    peer_ = peer;
    adapter_ = std::make_unique<AppsharingTcpConnectAdapter>(this);
}

// A connection deleted without its close (its session went first) must not be reported to.
AppsharingConnection::~AppsharingConnection()
{
    // Just the tunnel is handed back here. Releasing the leg and telling the session belong to
    // closeAll().
    dropMediaTunnel();
}

void AppsharingConnection::open()
{
    // An accepted connection has no adapter and goes straight to the reservation. Otherwise
    // connect and reservation run side by side, and either may finish first.
    if (adapter_ != nullptr) {
        connector_ = std::make_unique<TcpConnector>(adapter_.get(), CLASSNAME, reactor_);
        // Before the reservation: a connect that cannot start leaves no leg behind.
        if (!connector_->open(peer_, -1, false, CONNECT_SECONDS)) {
            VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "open", name_,
                      "Could not start connecting " + name_ + " to " + NetUtil::dumpAdr(peer_));
            closeAll(CallEndReason::CLIENT_CONNECT_FAILED);
            return;
        }
    }
    doReserve();
}

void AppsharingConnection::doReserve()
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "doReserve", name_, "Reserving " + name_);
    // IDLE is left below and never entered again, so a connection reserves one leg at most.
    if (!state_.is(IDLE)) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "doReserve", name_,
                  std::string("Bad state, can't reserve in ") + state_.name());
        return;
    }
    (void)registration_->reserveLeg(this, owner_->getRemoteUser(), MediaTransportType::GUAR_INT_TCP, false, false,
                                    callId_, name_);
    // Flag and state are set after the request has been made, so the answer has to come after this
    // method is done: reserveLegOk() would ignore one that found the state still IDLE.
    reservationPending_ = true;
    state_.moveTo(RESERVING);
}

void AppsharingConnection::reserveLegOk(std::string meHostName, std::string meHostAddress, int tcpPort, int, int legId,
                                        int challenge)
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "reserveLegOk", name_, "Leg " + name_ + " reserved.");
    // Stored before the closed_ test because releaseLeg() reads it, also for a connection that
    // closed while the reservation was under way.
    legId_ = legId;
    reservationPending_ = false;
    if (closed_) {
        // Reserved after all, for nobody: the leg goes back at once.
        releaseLeg();
        session_->connectionSettled(this);
        return;
    }
    if (!state_.is(RESERVING)) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "reserveLegOk", name_,
                  std::string("Reservation answered in ") + state_.name() + ". Ignoring.");
        return;
    }
    // No tunnel may carry a leg the manager cannot tell apart.
    if (legId <= 0) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "reserveLegOk", name_,
                  "Leg " + name_ + " reserved with unusable id " + n2s(legId) + ".");
        closeAll(CallEndReason::RESERVE_MEDIA_FAILED);
        return;
    }
    // Host, port and challenge must be in place before openMedia(), which builds the tunnel from
    // them, and the state must be RESERVED before doJoin(), which refuses any other.
    meHostName_ = std::move(meHostName);
    meHostAddress_ = std::move(meHostAddress);
    tcpPort_ = tcpPort;
    challenge_ = challenge;
    state_.moveTo(RESERVED);
    if (!openMedia()) {
        closeAll(CallEndReason::RESERVE_MEDIA_FAILED);
        return;
    }
    doJoin();
}

void AppsharingConnection::reserveLegFailed(std::string error)
{
    // After a close there is no leg to give back, but the session still has to hear that the
    // reservation is settled.
    reservationPending_ = false;
    if (closed_) {
        session_->connectionSettled(this);
        return;
    }
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "reserveLegFailed", name_,
              "Trouble reserving " + name_ + " leg: " + error);
    closeAll(CallEndReason::RESERVE_MEDIA_FAILED);
}

bool AppsharingConnection::openMedia()
{
    // The tunnel is tied to this object, which then gets its up, down, congestion and data calls.
    // A null answer makes reserveLegOk() close the connection, and that releases the leg just
    // reserved.
    mediaTunnel_ =
        tunnels_.createStreamTunnel(name_, this, meHostAddress_, tcpPort_, legId_, challenge_, TUNNEL_BIT_RATE);
    tunnelEstablished_ = true;
    if (mediaTunnel_ == nullptr) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "openMedia", name_, "Error opening media tunnel.");
        return false;
    }
    return true;
}

void AppsharingConnection::doJoin()
{
    if (!state_.is(RESERVED)) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "doJoin", name_,
                  std::string("Bad state, cannot join in ") + state_.name());
        return;
    }
    (void)registration_->joinLeg(this, owner_->getRemoteUser(), owner_->getInitiator(), name_, legId_, callId_);
    state_.moveTo(JOINING);
}

void AppsharingConnection::joinLegOk()
{
    // closeAll() has already dealt with the leg and told the session, so a late answer must not
    // start anything.
    if (closed_)
        return;
    if (!state_.is(JOINING))
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "joinLegOk", name_,
                  std::string("Wrong state ") + stateName(JOINING) + ". Ignoring.");
    state_.moveTo(JOINED);
    startProxying();
}

void AppsharingConnection::joinLegFailed(std::string error)
{
    if (closed_)
        return;
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "joinLegFailed", name_,
              "Trouble joining " + name_ + " leg: " + error);
    closeAll(CallEndReason::JOIN_MEDIA_FAILED);
}

void AppsharingConnection::releaseLegOk()
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "releaseLegOk", name_, "Leg " + name_ + " released.");
}

void AppsharingConnection::releaseLegFailed(std::string error)
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "releaseLegFailed", name_,
              "Trouble releasing " + name_ + " leg: " + error);
}

// Takes ownership of the new connection. If the tunnel or the join is not ready yet,
// startProxying() leaves it unread and a later event tries again.
void AppsharingConnection::connected(TcpConnection* connection)
{
    // The connector deletes itself once this returns.
    (void)connector_.release();
    local_.reset(connection);
    local_->setListener(this);
    startProxying();
}

void AppsharingConnection::connectFailed()
{
    closeAll(CallEndReason::CLIENT_CONNECT_FAILED);
}

void AppsharingConnection::connIsUp()
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "connIsUp", name_, "Connected well through ME for " + name_);
    mediaTunnelIsUp_ = true;
    startProxying();
}

void AppsharingConnection::connIsDown(ConnectError* error)
{
    // Cleared in every case, so that onConnectionLost() will not try to end a stream over a tunnel
    // that is down.
    mediaTunnelIsUp_ = false;
    // Expected once the stream has ended: the media engine has read it all.
    if (endingReason_ != nullptr) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "connIsDown", name_, "ME closed the ended stream " + name_);
        // The session gets the reason that began the ending, for instance CLIENT_CONNECTION_LOST,
        // and not CALL_ENDED_BY_ME.
        closeAll(endingReason_);
        return;
    }
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "connIsDown", name_,
              "Lost connection to ME! " + name_ + (error != nullptr ? " " + error->toString() : std::string()));
    if (local_ != nullptr && localBacklogged_) {
        // What the softphone has not taken yet still reaches it; the close follows its onResumed.
        dropMediaTunnel();
        // With the tunnel gone, anything more read from the softphone could not be forwarded. Only
        // the sending side of the connection is still needed.
        local_->stop();
        // Tells onResumed() to close instead of restarting the tunnel. Should the softphone drop
        // first, onConnectionLost() closes instead.
        closeWhenFlushed_ = CallEndReason::CALL_ENDED_BY_ME;
        return;
    }
    closeAll(CallEndReason::CALL_ENDED_BY_ME);
}

void AppsharingConnection::connIsCongested()
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "connIsCongested", name_,
              "Connection congested. Stop receiving from local peer (" + name_ + ").");
    // Remembered as well as acted on, since congestion may be reported before the relay starts;
    // startProxying() then leaves the local side stopped until connIsReady().
    tunnelCongested_ = true;
    if (local_ != nullptr)
        local_->stop();
}

void AppsharingConnection::connIsReady()
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "connIsReady", name_,
              "Connection ready (after congestion). Start receiving from local peer (" + name_ + ").");
    tunnelCongested_ = false;
    // Before the relay starts the local side stays unread.
    if (relaying_ && local_ != nullptr)
        local_->start();
}

void AppsharingConnection::startProxying()
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "startProxying", name_, "Checking whether to start proxying....");
    // Makes repeated calls harmless: the session hears connectionOpened() once.
    if (relaying_)
        return;
    // If, say, the tunnel comes up first, then the join answer and last the local connection, the
    // first two calls end here and the third starts the relay.
    if (!tunnelEstablished_ || !isJoined() || local_ == nullptr || !mediaTunnelIsUp_) {
        logWhyNotProxying();
        return;
    }
    relaying_ = true;
    if (!tunnelCongested_)
        local_->start();
    // dropMediaTunnel() clears mediaTunnelIsUp_ together with the pointer, so the test above also
    // keeps this call from reaching a dropped tunnel.
    mediaTunnel_->start();
    session_->connectionOpened(this);
}

void AppsharingConnection::logWhyNotProxying() const
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "startProxying", name_, "Not starting proxying yet...");
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "startProxying", name_,
              "tunnelEstablished = " + bool2s(tunnelEstablished_) + ", isJoined() = " + bool2s(isJoined()) + ", " +
                  "(connection != 0) = " + bool2s(local_ != nullptr) +
                  ", mediaTunnelIsUp = " + bool2s(mediaTunnelIsUp_));
}

void AppsharingConnection::onInput(TcpConnection*, char* data, int length)
{
    // Dumps the first chunk, while nothing has been counted yet. The level is tested beforehand so
    // that the dump is not built for nothing.
    if (clientBytes_ == 0 && TraceFunctor<TraceWrapper>::isOn(TGroup::MEDIA_CTRL, TLevel::INFO))
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "onInput", name_,
                  "From client: \n" +
                      StringUtil::toHexDump(reinterpret_cast<const unsigned char*>(data), static_cast<size_t>(length)));
    clientBytes_ += static_cast<uint32_t>(length);
    sendToTunnel(data, length);
}

void AppsharingConnection::sendToTunnel(const char* data, int length)
{
    // A stream tunnel keeps what it cannot send yet; it refuses only when no connection is up,
    // and then reports itself down.
    if (mediaTunnel_ == nullptr || !mediaTunnel_->sendToConn(data, length, true))
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "sendToTunnel", name_,
                  "Media tunnel of " + name_ + " took no " + n2s(length) + " B");
}

void AppsharingConnection::receiveFromConn(char* data, int length)
{
    // After endStream() the tunnel is still read although the local side is gone; its data is
    // discarded here.
    if (local_ == nullptr)
        return;
    // The local side keeps the rest; the tunnel waits for onResumed.
    if (!local_->send(data, length) && mediaTunnel_ != nullptr) {
        // connIsDown() looks at this flag to decide whether unsent data must still reach the
        // softphone before the close.
        localBacklogged_ = true;
        mediaTunnel_->stop();
    }
}

void AppsharingConnection::onResumed(TcpConnection*)
{
    localBacklogged_ = false;
    // The backlog left by a lost tunnel has now been sent, so the postponed close can go ahead.
    if (closeWhenFlushed_ != nullptr) {
        closeAll(closeWhenFlushed_);
        return;
    }
    if (relaying_ && mediaTunnel_ != nullptr)
        mediaTunnel_->start();
}

void AppsharingConnection::onConnectionLost(TcpConnection*)
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "onConnectionLost", name_,
              "Tcp connection [" + name_ + "] down, closing channel!");
    // Dropped before endStream() so that receiveFromConn() discards what still arrives. The
    // backlog went with the connection, and with the flag left set no onResumed would come to
    // clear it.
    local_.reset();
    localBacklogged_ = false;
    // Only a running relay over a live tunnel has a stream to finish; in any other case the
    // connection closes at once.
    if (relaying_ && mediaTunnelIsUp_) {
        endStream(CallEndReason::CLIENT_CONNECTION_LOST);
        return;
    }
    closeAll(CallEndReason::CLIENT_CONNECTION_LOST);
}

// Releasing the leg at once could make the media engine drop what it has not read yet of the
// stream; it closes in turn once it has read the end.
void AppsharingConnection::endStream(CallEndReason* reason)
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "endStream", name_,
              "Ending " + name_ + " towards ME, waiting for ME to close");
    // A non-null reason marks the tunnel's coming close as expected, which connIsDown() tests
    // first.
    endingReason_ = reason;
    closeWhenFlushed_ = nullptr;
    // Limits the wait: if the media engine does not close within LINGER_MS, onTimeout() releases
    // the leg anyway.
    linger_ = clock_.startWait(*this, LINGER_MS, "appsharingLinger");
    // Read on, for nobody now, so that the media engine's close is seen.
    mediaTunnel_->start();
    // The start just before also lifts a stop set by receiveFromConn() for a backlog; with the
    // local connection gone, no onResumed would lift it.
    mediaTunnel_->endStream();
}

// The linger wait is the only one this class starts, so the argument need not be looked at.
// endStream() has set endingReason_ before starting it.
void AppsharingConnection::onTimeout(const void*)
{
    linger_.reset();
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "onTimeout", name_,
              "ME did not close the ended stream " + name_ + " in " + n2s(LINGER_MS) + " ms, releasing the leg");
    closeAll(endingReason_);
}

void AppsharingConnection::closeAll(CallEndReason* reason)
{
    if (closed_)
        return;
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "closeAll", name_, "Closing...");
    // Set before the teardown, so that a callback arriving during it cannot close a second time.
    closed_ = true;
    relaying_ = false;
    linger_.reset();
    connector_.reset();
    local_.reset();
    dropMediaTunnel();
    // A reservation still unanswered is not cancelled here; reserveLegOk() finds closed_ set and
    // gives the leg back then.
    releaseLeg();
    // Comes last, when everything held has been let go. Callers return right after closeAll() and
    // touch nothing more; keep it that way.
    session_->connectionClosed(this, reason);
}

void AppsharingConnection::releaseLeg()
{
    // An id of 0 or less names no usable leg, so there is nothing to release. The id is not
    // cleared afterwards: closed_ is what keeps closeAll() from sending a second release.
    if (legId_ > 0)
        (void)registration_->releaseLeg(this, callId_, legId_);
}

void AppsharingConnection::dropMediaTunnel()
{
    // May be called repeatedly, as when the close or the destructor follows an earlier drop. The
    // tunnel goes back to the provider that created it and is not deleted here.
    mediaTunnelIsUp_ = false;
    if (mediaTunnel_ != nullptr)
        tunnels_.releaseMediaTunnel(mediaTunnel_);
    mediaTunnel_ = nullptr;
}
