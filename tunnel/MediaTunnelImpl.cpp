/*
 * Carries one media leg over several connections and merges their separate up, congested, ready
 * and down reports into one state for a single listener. Datagram frames go round-robin to
 * connections that are up and not congested; a stream keeps to one connection, which holds its
 * bytes through congestion. When a lone connection congests, a timer measures the share of dropped
 * packets and may open further connections. Reports to the listener depend on the steps state_
 * allows, and CLOSED is final. slots_ owns the connections, which are deleted only in connIsDown()
 * or the destructor.
 */
#include "tunnel/MediaTunnelImpl.h"

#include "sdk/core/Config.h"
#include "sdk/core/ConnectError.h"
#include "sdk/core/Subsystems.h"
#include "tunnel/MediaConnection.h"
#include "tunnel/MediaTunnelListener.h"
#include "util/NumberFormat.h"
#include "util/TraceFunctor.h"

#include <cmath>

const char* const MediaTunnelImpl::CLASSNAME = "MediaTunnelImpl";

namespace {

// A day: longer is no measurement, and the milliseconds must fit an int.
constexpr double MAX_MEASURE_SECONDS = 86400.0;

const char* stateName(ApplicState::Value state)
{
    switch (state) {
    case ApplicState::IDLE:
        return "IDLE";
    case ApplicState::CONN_DOWN:
        return "CONN_DOWN";
    case ApplicState::CONN_UP:
        return "CONN_UP";
    case ApplicState::CONGESTED:
        return "CONGESTED";
    case ApplicState::CLOSED:
        return "CLOSED";
    case ApplicState::STOPPED:
        return "STOPPED";
    }
    return "UNKNOWN";
}

std::string errorText(ConnectError* error)
{
    return error != nullptr ? error->toString() : std::string("(null)");
}

} // namespace

// The table given to state_ lists no step from a state to itself and none out of CLOSED. The
// report methods rely on this to keep repeated or late reports from the listener.
MediaTunnelImpl::MediaTunnelImpl(std::string name, MediaTunnelListener* listener, std::string host, int port, int legId,
                                 int challenge, int bitRate, bool tcpNoDelay, bool guaranteedTransport,
                                 bool enableCongestionControl)
    : logId_(name),
      name_(std::move(name)),
      listener_(listener),
      host_(std::move(host)),
      port_(port),
      legId_(legId),
      challenge_(challenge),
      bitRate_(bitRate),
      tcpNoDelay_(tcpNoDelay),
      guaranteedTransport_(guaranteedTransport),
      enableCongestionControl_(enableCongestionControl),
      state_(ApplicState::IDLE, stateName,
             {{ApplicState::IDLE, ApplicState::CONN_UP},        {ApplicState::IDLE, ApplicState::CONGESTED},
              {ApplicState::IDLE, ApplicState::CONN_DOWN},      {ApplicState::IDLE, ApplicState::STOPPED},
              {ApplicState::IDLE, ApplicState::CLOSED},         {ApplicState::CONN_UP, ApplicState::CONGESTED},
              {ApplicState::CONN_UP, ApplicState::CONN_DOWN},   {ApplicState::CONN_UP, ApplicState::STOPPED},
              {ApplicState::CONN_UP, ApplicState::CLOSED},      {ApplicState::CONGESTED, ApplicState::CONN_UP},
              {ApplicState::CONGESTED, ApplicState::CONN_DOWN}, {ApplicState::CONGESTED, ApplicState::STOPPED},
              {ApplicState::CONGESTED, ApplicState::CLOSED},    {ApplicState::CONN_DOWN, ApplicState::CONN_UP},
              {ApplicState::CONN_DOWN, ApplicState::CONGESTED}, {ApplicState::CONN_DOWN, ApplicState::STOPPED},
              {ApplicState::CONN_DOWN, ApplicState::CLOSED},    {ApplicState::STOPPED, ApplicState::CONN_UP},
              {ApplicState::STOPPED, ApplicState::CONGESTED},   {ApplicState::STOPPED, ApplicState::CONN_DOWN},
              {ApplicState::STOPPED, ApplicState::CLOSED}},
             TGroup::TUNNEL, CLASSNAME, &logId_),
      measureTimer_(nullptr, this)
{
    measureTimer_.setTimerName("multiMeasureTimer");
    readSettings();
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "MediaTunnelImpl", logId_,
              "Create media-tunnel, dropRateLimit = " + n2s(dropRateLimit_) + ", guaranteedTransport = " +
                  n2s(guaranteedTransport_) + ", enableCongestionControl = " + n2s(enableCongestionControl_));
    // The first connection waits for start(), which the user calls once told connIsUp. Connections
    // spawned later pass true instead, so they begin without that call.
    openConnection(0, false);
    if (enableMultiImmediately_) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "MediaTunnelImpl", logId_, "Spawning multi-tcp immediately");
        // Only noted here: connIsUp() does the spawning, once the first connection is established.
        spawnPending_ = true;
    }
}

MediaTunnelImpl::~MediaTunnelImpl()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "~MediaTunnelImpl", logId_, "Deleting media-tunnel");
    // close() returns at once on a tunnel already closed, so the timer is cancelled and the slots
    // are emptied here regardless of it.
    stopMeasuring();
    close();
    for (std::unique_ptr<MediaConnection>& slot : slots_)
        slot.reset();
}

// Read once: a running tunnel keeps the values it was made with.
void MediaTunnelImpl::readSettings()
{
    Config* config = Subsystems::getConfig();
    if (config == nullptr)
        return;
    // Only the upper end is limited. With a value of one or less, shallSpawnMultiTcps() refuses as
    // long as the first connection exists, so the tunnel stays with that one.
    multiConnections_ = config->getMultiConnections();
    if (multiConnections_ > MAX_CONNECTIONS) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "MediaTunnelImpl", logId_,
                  "multiConnections = " + n2s(multiConnections_) + " is more than a media-tunnel holds, using " +
                      n2s(MAX_CONNECTIONS));
        multiConnections_ = MAX_CONNECTIONS;
    }
    const double seconds = config->getMultiMeasureInterval();
    // A zero interval would re-arm the measurement on every pass while congested.
    if (seconds >= 0.001 && seconds <= MAX_MEASURE_SECONDS) {
        // 2.5 seconds become 2500, and the longest accepted interval becomes 86400000, which fits
        // an int. A NaN fails both comparisons and leaves the interval unchanged, as an
        // out-of-range value does.
        measureIntervalMs_ = static_cast<int>(seconds * 1000.0);
    } else {
        VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "MediaTunnelImpl", logId_,
                  "multiMeasureInterval = " + n2s(seconds) + " is no usable interval, using " +
                      n2s(measureIntervalMs_) + " millis");
    }
    dropRateLimit_ = dropRateLimitFor(config->getMultiSensitivity());
    enableMultiImmediately_ = config->getEnableMultiImmediately();
}

// Turns the configured sensitivity into the drop rate above which another connection is opened.
// Below 1 the value is the rate itself, so 0.2 means 20 percent; from 1 to 5 the limit is 0.001;
// above that 7.5 gives 0.5 and 10 gives 1.0. As onTimeout() asks for a rate strictly above the
// limit, a limit of 1.0 or more rules out spawning by measurement.
double MediaTunnelImpl::dropRateLimitFor(double sensitivity)
{
    if (sensitivity < 1.0)
        return sensitivity;
    if (sensitivity < 5.001)
        return 0.001;
    return (sensitivity - 5.0) / 5.0;
}

// The slot must be empty: filling a used one would delete its connection and still raise
// connectionCount_. The count includes connections that are still being set up, so these already
// use up the configured number.
void MediaTunnelImpl::openConnection(int slot, bool startWhenUp)
{
    slots_[slot] = std::make_unique<MediaConnection>(this, slot, name_, listener_, host_, port_, legId_, challenge_,
                                                     bitRate_, tcpNoDelay_, guaranteedTransport_, startWhenUp);
    ++connectionCount_;
}

bool MediaTunnelImpl::isConnected()
{
    for (const std::unique_ptr<MediaConnection>& connection : slots_) {
        if (connection != nullptr && connection->isUp())
            return true;
    }
    return false;
}

bool MediaTunnelImpl::isCongested()
{
    // Also true when there is no connection at all.
    return !someConnectionFree();
}

// A connection still being set up counts as free, because it is not congested yet; usable()
// additionally asks that it be up. The congestion and ready reports go by this test, the choice of
// a connection for sending by usable().
bool MediaTunnelImpl::someConnectionFree() const
{
    for (const std::unique_ptr<MediaConnection>& connection : slots_) {
        if (connection != nullptr && !connection->isCongested())
            return true;
    }
    return false;
}

bool MediaTunnelImpl::usable(int slot) const
{
    const MediaConnection* connection = slots_[slot].get();
    return connection != nullptr && connection->isUp() && !connection->isCongested();
}

void MediaTunnelImpl::setListener(MediaTunnelListener* listener)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "setListener", logId_, "Set media-listener");
    listener_ = listener;
    if (slots_[0] != nullptr)
        slots_[0]->setListener(listener);
}

void MediaTunnelImpl::start()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "start", logId_, "Starting receiver");
    if (slots_[0] == nullptr) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "start", logId_, "ERROR: HAVE NO MULTI-TUNNEL TO START");
        return;
    }
    slots_[0]->start();
}

// STOPPED can still move on to CONGESTED, CONN_UP and CONN_DOWN, so the listener goes on hearing
// congestion, its end and the loss of the last connection.
void MediaTunnelImpl::stop()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "stop", logId_, "Stopping receiver");
    // A closed tunnel stays closed, so that a later close() still does nothing.
    if (!state_.is(ApplicState::CLOSED))
        state_.moveTo(ApplicState::STOPPED);
    for (std::unique_ptr<MediaConnection>& connection : slots_) {
        if (connection != nullptr)
            connection->stop();
    }
}

void MediaTunnelImpl::close()
{
    if (state_.is(ApplicState::CLOSED))
        return;
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "close", logId_,
              "Closing media-tunnel, packetsSent = " + n2s(packetsSent_) +
                  ", packetsDropped = " + n2s(packetsDropped_));
    // Set before the connections are closed, so that whatever they report from here on finds a
    // state that allows no further step.
    state_.moveTo(ApplicState::CLOSED);
    stopMeasuring();
    // The connections are closed but not deleted: close() may be called from inside a delivery,
    // where the connection must survive. They go with their down report or with the tunnel.
    for (std::unique_ptr<MediaConnection>& connection : slots_) {
        if (connection != nullptr)
            connection->close();
    }
    listener_ = nullptr;
}

void MediaTunnelImpl::endStream()
{
    if (!guaranteedTransport_ || state_.is(ApplicState::CLOSED))
        return;
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "endStream", logId_, "Ending the stream");
    // The state stays as it is, because the far end's close arrives later as connIsDown(), and the
    // listener is told of it only if the state still allows CONN_DOWN.
    for (std::unique_ptr<MediaConnection>& connection : slots_) {
        if (connection != nullptr)
            connection->endStream();
    }
}

int MediaTunnelImpl::getLocalPort()
{
    return slots_[0] != nullptr ? slots_[0]->getLocalPort() : 0;
}

// A stream loses no bytes to congestion: its one connection keeps them, in order, until the
// transport resumes.
MediaConnection* MediaTunnelImpl::congestedStreamConnection()
{
    // The first connection that is up is the right one, since shallSpawnMultiTcps() never allows a
    // second one for a stream.
    for (const std::unique_ptr<MediaConnection>& connection : slots_)
        if (connection != nullptr && connection->isUp())
            return connection.get();
    return nullptr;
}

// Round-robin, starting behind the slot used last. With slots 0 and 2 usable and position_ at 0,
// the next call picks 2 and the one after it 0 again. The last step comes back to position_
// itself, so a sole usable connection is found every time. Null means that none is usable, and
// position_ then stays put.
MediaConnection* MediaTunnelImpl::getMediaConnection()
{
    for (int step = 1; step <= MAX_CONNECTIONS; ++step) {
        const int slot = (position_ + step) % MAX_CONNECTIONS;
        if (usable(slot)) {
            position_ = slot;
            return slots_[slot].get();
        }
    }
    return nullptr;
}

bool MediaTunnelImpl::sendToConn(const char* data, int length, bool lengthBytesSet)
{
    MediaConnection* connection = getMediaConnection();
    // A congested connection still takes stream bytes and queues them in order. In datagram mode
    // there is no such fallback: a frame that finds no usable connection is dropped.
    if (connection == nullptr && guaranteedTransport_)
        connection = congestedStreamConnection();
    if (connection == nullptr) {
        countDropped(length);
        return false;
    }
    if (!connection->sendToConn(data, length, lengthBytesSet)) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "sendToConn", logId_, "WARNING: Failed to send, tcp is congested");
        return false;
    }
    countSent(length);
    return true;
}

// Kept twice: totals for the life of the tunnel, and interval counts that are zeroed whenever a
// measurement starts.
void MediaTunnelImpl::countSent(int length)
{
    ++packetsSent_;
    ++packetsSentInInterval_;
    bytesSent_ += length;
}

// With one usable connection, round-robin would pick it for every frame: the frames go to it
// together, in one write. Otherwise each frame takes its own turn.
void MediaTunnelImpl::sendFramesToConn(MediaFrameRef* frames, int count)
{
    // A single frame gains nothing from a joint write, and sendFrames() is meant for datagram
    // mode, so both other cases take the frame-by-frame path.
    MediaConnection* connection = count > 1 && !guaranteedTransport_ ? soleUsableConnection() : nullptr;
    if (connection == nullptr) {
        MediaTunnel::sendFramesToConn(frames, count);
        return;
    }
    // Leaves the round-robin where sending the frames singly would have left it.
    position_ = connection->index();
    const int taken = connection->sendFrames(frames, count);
    // If the socket took 3 of 5 frames whole, 3 are counted as sent. As in sendToConn(), the
    // frames the connection did not take whole enter neither the sent nor the dropped counts.
    for (int i = 0; i < taken; ++i)
        countSent(frames[i].length);
    if (taken < count)
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "sendToConn", logId_, "WARNING: Failed to send, tcp is congested");
}

// Null stands for none as well as for several. Either way the caller falls back to single sends,
// which take turns between several connections or count each frame as dropped when there is none.
MediaConnection* MediaTunnelImpl::soleUsableConnection()
{
    MediaConnection* sole = nullptr;
    for (int slot = 0; slot < MAX_CONNECTIONS; ++slot) {
        if (!usable(slot))
            continue;
        if (sole != nullptr)
            return nullptr;
        sole = slots_[slot].get();
    }
    return sole;
}

// Drops are the hot path of a congested tunnel: the texts are built only when the line is on.
void MediaTunnelImpl::countDropped(int length)
{
    ++packetsDropped_;
    ++packetsDroppedInInterval_;
    bytesDropped_ += length;
    // For a stream a drop means that no connection was up at all, since a congested one would have
    // taken the bytes. Datagram drops are ordinary under congestion and are traced at a lower
    // level.
    if (guaranteedTransport_)
        VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "sendToConn", logId_,
                  "ERROR: FAILED TO SEND ON A GUARATEED-TCP, SHALL NEVER HAPPEND, THE APPLICATION SHOULD STOP "
                  "SENDING, isConnected = " +
                      dropValues());
    else
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "sendToConn", logId_, "Failed to send, isConnected = " + dropValues());
}

std::string MediaTunnelImpl::dropValues()
{
    // Reached only after no connection was found, which is why the connection is written as a
    // fixed null.
    return n2s(isConnected()) + ", isCongested = " + n2s(isCongested()) +
           ", guaranteedTransport = " + n2s(guaranteedTransport_) + ", mediaConnection at " +
           n2s(static_cast<const void*>(nullptr));
}

// Changes nothing, so it serves both as the check before a spawn and, in connIsCongested(), to
// tell whether a measurement could lead to one. With multiConnections_ = 3 it refuses as soon as
// three connections exist, whether or not they are up.
bool MediaTunnelImpl::shallSpawnMultiTcps()
{
    // A stream spread over several connections would arrive reordered.
    if (!enableCongestionControl_ || guaranteedTransport_) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "spawnMultiTcps", logId_,
                  "Not multi-tcp, congestion-control is disabled");
        return false;
    }
    if (connectionCount_ >= multiConnections_) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "spawnMultiTcps", logId_,
                  "Not spawning more multi-tcps, already have " + n2s(connectionCount_) + " connections");
        return false;
    }
    // A closed tunnel opens nothing more.
    return firstFreeSlot() >= 0 && !state_.is(ApplicState::CLOSED);
}

int MediaTunnelImpl::firstFreeSlot() const
{
    for (int slot = 0; slot < MAX_CONNECTIONS; ++slot) {
        if (slots_[slot] == nullptr)
            return slot;
    }
    return -1;
}

void MediaTunnelImpl::spawnMultiTcps()
{
    // Cleared first, so that a refused spawn is not tried again at each later connIsUp().
    spawnPending_ = false;
    if (!shallSpawnMultiTcps())
        return;
    VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "spawnMultiTcps", logId_, "Spawning new multi-tunnel");
    // The slot cannot be -1 here, as shallSpawnMultiTcps() has just found a free one.
    openConnection(firstFreeSlot(), true);
    // Connections are added one after another, each once the one before it is up. With
    // multiConnections_ = 3 the second sets the flag again, its connIsUp() opens the third, and
    // then 3 < 3 ends the chain. A spawn decided by measurement thus also goes on up to the
    // configured number.
    if (connectionCount_ < multiConnections_)
        spawnPending_ = true;
}

std::string MediaTunnelImpl::listenerText() const
{
    return ", listener = " + n2s(static_cast<const void*>(listener_));
}

std::string MediaTunnelImpl::stateText() const
{
    return ApplicState::toString(state_.get());
}

void MediaTunnelImpl::connIsUp(MediaConnection*, int)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsUp", logId_,
              "The media-tunnel is up, state = " + stateText() + ", isCongested = " + n2s(isCongested()) +
                  listenerText());
    if (listener_ != nullptr && state_.is(ApplicState::IDLE)) {
        // The state moves before the listener is called, here and in the other reports, so that a
        // call the listener makes back into the tunnel meets the new state.
        state_.moveTo(ApplicState::CONN_UP);
        listener_->connIsUp();
    } else if (listener_ != nullptr && state_.is(ApplicState::CONGESTED) && someConnectionFree()) {
        // A connection that comes up while the tunnel is congested brings new capacity, so the
        // listener hears it as the end of congestion and not as a second connIsUp.
        state_.moveTo(ApplicState::CONN_UP);
        listener_->connIsReady();
    } else {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsUp", logId_, "Not informing listener for this situation");
    }
    // Comes after the report, in which the listener may have closed the tunnel;
    // shallSpawnMultiTcps() then refuses.
    if (spawnPending_)
        spawnMultiTcps();
}

void MediaTunnelImpl::connIsCongested(MediaConnection*, int)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsCongested", logId_,
              "Tcp is congested, state = " + stateText() + ", isCongested = " + n2s(isCongested()) +
                  ", noOfMediaConnections = " + n2s(connectionCount_) + listenerText());
    // Measuring starts only while there is a single connection; later ones follow through
    // spawnPending_. A timer already running is left alone, so that repeated congestion does not
    // push its end back or wipe its counts.
    if (shallSpawnMultiTcps() && !guaranteedTransport_ && connectionCount_ == 1 && !measureTimer_.isActive())
        startMeasuring();
    else
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsCongested", logId_, "Not starting congestion-check-timer");
    // A state reported already is not reported again; a closed tunnel reports nothing.
    if (listener_ != nullptr && !someConnectionFree() && state_.allows(ApplicState::CONGESTED)) {
        // Reached only when no connection is free. If one of two congests, frames go on over the
        // other and the listener hears nothing.
        state_.moveTo(ApplicState::CONGESTED);
        listener_->connIsCongested();
    } else {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsCongested", logId_,
                  "Warning: Not informing listener for this situation");
    }
}

void MediaTunnelImpl::startMeasuring()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsCongested", logId_,
              "Starting congestion-check-timer, timeout after " + n2s(measureIntervalMs_) + " millis");
    measureTimer_.start(TimeValue::fromMsec(measureIntervalMs_), Timer::ONCE, nullptr);
    // The drop rate must cover this interval alone, not what was sent before the congestion.
    packetsSentInInterval_ = 0;
    packetsDroppedInInterval_ = 0;
}

void MediaTunnelImpl::stopMeasuring()
{
    measureTimer_.cancel();
}

void MediaTunnelImpl::onTimeout(const void*)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onTimeout", logId_,
              "Check if congestion, isCongestion = " + n2s(isCongested()) + ", packetsDropped = " +
                  n2s(packetsDroppedInInterval_) + ", packetsSent = " + n2s(packetsSentInInterval_));
    stopMeasuring();
    // No new timer is needed here: the next congestion report of a lone connection starts one.
    if (someConnectionFree()) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onTimeout", logId_, "Good, not congested anymore");
        return;
    }
    // With 30 packets dropped and 70 sent the rate is 0.3, which spawns at a limit of 0.2 but not
    // at 0.3. When nothing was offered the rate is set to 0 to avoid dividing by zero.
    const int offered = packetsDroppedInInterval_ + packetsSentInInterval_;
    const double dropRate = offered == 0 ? 0.0 : static_cast<double>(packetsDroppedInInterval_) / offered;
    const bool spawn = dropRate > dropRateLimit_;
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onTimeout", logId_,
              "My dropRate = " + n2s(dropRate) + ", dropRateLimit = " + n2s(dropRateLimit_) +
                  (spawn ? ", create new tcp" : ", do NOT create new tcp"));
    if (spawn) {
        spawnMultiTcps();
        // The timer is not started again after a spawn, because any further connections come
        // through connIsUp().
        return;
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onTimeout", logId_, "Starting new timer");
    // The tunnel is still congested but dropped too little, so a fresh interval begins with its
    // own counts.
    measureTimer_.start(TimeValue::fromMsec(measureIntervalMs_), Timer::ONCE, nullptr);
    packetsSentInInterval_ = 0;
    packetsDroppedInInterval_ = 0;
}

void MediaTunnelImpl::connIsReady(MediaConnection*, int)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsReady", logId_,
              "Tcp is ready (after been congested), state = " + stateText() + ", isCongested = " + n2s(isCongested()) +
                  (measureTimer_.isActive() ? ", stopping multi-measure-timer" : "") + listenerText());
    // One connection able to send again ends the congestion being measured, so the interval is
    // abandoned without a verdict.
    stopMeasuring();
    // If another connection stayed free all along, the state never left CONN_UP, which allows no
    // step to itself, and the listener is not told of a congestion's end it never heard begin.
    if (listener_ != nullptr && someConnectionFree() && state_.allows(ApplicState::CONN_UP)) {
        state_.moveTo(ApplicState::CONN_UP);
        listener_->connIsReady();
    } else {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsReady", logId_,
                  "Warning: Not informing listener for this situation");
    }
}

// From the connection's down report, which comes from the reactor's own pass: the connection may
// be deleted here.
void MediaTunnelImpl::connIsDown(MediaConnection*, int index, ConnectError* error)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsDown", logId_,
              "The media-tunnel is down, " + errorText(error) + ", state = " + stateText() +
                  ", noOfMediaConnections = " + n2s(connectionCount_) + listenerText());
    // The count drops only together with a filled slot, so a report for an empty slot cannot lower
    // it twice. The emptied slot can be used again by a later spawn.
    if (index >= 0 && index < MAX_CONNECTIONS && slots_[index] != nullptr) {
        slots_[index]->close();
        slots_[index].reset();
        --connectionCount_;
    }
    // Tested after the slot is emptied, so the lost connection no longer counts. Losing one of two
    // connections stays silent; only the loss of the last one is reported as down.
    if (listener_ != nullptr && !isConnected() && connectionCount_ == 0 && state_.allows(ApplicState::CONN_DOWN)) {
        state_.moveTo(ApplicState::CONN_DOWN);
        listener_->connIsDown(error);
    } else {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "connIsDown", logId_,
                  "Warning: Not informing listener for this situation");
    }
}
