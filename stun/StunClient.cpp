/*
 * Drives NAT discovery as a state machine in which state objects decide and the client carries
 * out. A call to discover(), a datagram, a socket error or a time-out goes to the current state,
 * which works through the owner methods and returns the state that moveTo() enters. One request is
 * outstanding at a time: request_, destination_ and timeouts_ describe it, and its transaction id
 * tells its answer from a stray one. Results are stored before they are reported, so listeners
 * registered later are answered from natType_ and connectivity_. A Hold keeps the client alive
 * while listeners, which may release it, run.
 */
#include "stun/StunClient.h"

#include "net/NetUtil.h"
#include "net/UdpSocket.h"
#include "sdk/core/Subsystems.h"
#include "stun/ConnectivityListener.h"
#include "stun/ConnectivityQuery.h"
#include "stun/StunDiscoveryStateIdle.h"
#include "stun/StunManager.h"
#include "stun/StunQuery.h"
#include "stun/StunResultListener.h"
#include "stun/StunUtils.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/TraceFunctor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace ourstun;

const char* const StunClient::CLASSNAME = "StunClient";

namespace {

using Id = StunDiscoveryState::Id;

// Every move a run can make; any state may be cancelled back to Idle.
const std::initializer_list<std::pair<Id, Id>> ALLOWED_MOVES = {
    {Id::IDLE, Id::TEST1},
    {Id::TEST1, Id::TEST2},
    {Id::TEST1, Id::TEST2_OPEN},
    {Id::TEST1, Id::IDLE},
    {Id::TEST2, Id::TEST1_CHANGED_SERVER},
    {Id::TEST2, Id::IDLE},
    {Id::TEST2_OPEN, Id::IDLE},
    {Id::TEST1_CHANGED_SERVER, Id::TEST3},
    {Id::TEST1_CHANGED_SERVER, Id::IDLE},
    {Id::TEST3, Id::IDLE},
};

constexpr unsigned short DEFAULT_STUN_PORT = 3478;
constexpr unsigned int REQUEST_BUFFER = 1024;
constexpr std::size_t USER_NAME_MAX = sizeof(StunAtrString::value) - 1;

StunAddress4 parseServer(const std::string& entry)
{
    return StunUtils::mapToStunAddress(NetUtil::parseAddress(entry, DEFAULT_STUN_PORT));
}

// Text longer than USER_NAME_MAX is cut. No terminator is copied, so readers have to go by length,
// as StunDetector::bindRequest does.
StunAtrString toAtrString(const std::string& text)
{
    StunAtrString atr;
    const std::size_t length = std::min(text.size(), USER_NAME_MAX);
    std::memcpy(atr.value, text.data(), length);
    atr.length = static_cast<std::uint16_t>(length);
    return atr;
}

} // namespace

// The socket gets this client as its listener; init() opens it later if it is not open yet. The
// log id is the object's address, which keeps the lines of several live clients apart.
StunClient::StunClient(StunManager* manager)
    : manager_(manager),
      logId_(n2s(static_cast<const void*>(this))),
      state_(Id::IDLE, stateIdName, ALLOWED_MOVES, TGroup::STUN, CLASSNAME, &logId_),
      socket_(std::make_unique<UdpSocket>(this, 0, "StunClientSocket")),
      retransmitTimer_(nullptr, this)
{
    retransmitTimer_.setTimerName("StunClient.Retransmit");
}

StunClient::StunClient(std::list<std::string>& servers) : StunClient()
{
    setServers(servers);
}

// Defined here because the unique_ptr members need the full types of UdpSocket, StunQuery and
// ConnectivityQuery, which the header only declares. Members go in reverse order of declaration,
// so the queries are destroyed before the timer and the socket.
StunClient::~StunClient() = default;

void StunClient::release()
{
    release_.release();
}

const char* StunClient::stateIdName(StunDiscoveryState::Id id)
{
    return StunDiscoveryState::of(id).name();
}

std::string StunClient::getNatTypeString(UdpNatType type)
{
    return udpNatTypeName(type);
}

bool StunClient::sameMsgId(const UInt128& a, const UInt128& b)
{
    return std::memcmp(a.octet, b.octet, sizeof a.octet) == 0;
}

// ---- Servers and runs ---------------------------------------------------------------------------

void StunClient::setServers(const std::list<std::string>& servers)
{
    // The position, the alternate server and the round-trip average belong to the old list and
    // start afresh. A request already outstanding still goes to destination_, which is left alone.
    servers_.assign(servers.begin(), servers.end());
    position_ = 0;
    primaryServer_ = servers_.empty() ? StunAddress4{} : parseServer(servers_.front());
    changedServer_ = StunAddress4{};
    resetRoundTrip();
}

void StunClient::discover()
{
    // Declared before moveTo() so that it ends after it: a listener told during the state's work
    // may release the client, and moveTo() still writes state_.
    DeferredRelease::Hold hold(release_);
    moveTo(state().discover(*this));
}

void StunClient::cancel()
{
    // With request_ gone, onInput() drops an answer that is still on its way instead of passing it
    // to the Idle state.
    dropRequest();
    moveTo(StunDiscoveryState::Idle);
    position_ = 0;
}

void StunClient::stop()
{
    // The queries go first, so nothing that follows can reach a listener. Once socket_ is gone,
    // init() returns false and no further run can send.
    clearLists();
    cancel();
    socket_.reset();
}

void StunClient::setUserName(const std::string& name)
{
    if (name.size() > USER_NAME_MAX)
        VDC_TRACE(TGroup::STUN, TLevel::WARNING, "setUserName", logId_,
                  "User name of " + n2s(name.size()) + " characters cut to " + n2s(USER_NAME_MAX));
    // Cut here to the limit toAtrString() uses, so getUserName() returns the same name that goes
    // out in the requests.
    userName_ = name.substr(0, USER_NAME_MAX);
}

std::string StunClient::getPublicAddress() const
{
    return StunUtils::mapToAceAddress(publicAddress_).get_host_addr();
}

void StunClient::resetRoundTrip()
{
    roundTripAverage_ = DEFAULT_ROUND_TRIP_MS;
    roundTripSamples_ = 0;
}

void StunClient::dropRequest()
{
    retransmitTimer_.cancel();
    request_.reset();
}

// ---- Socket and timer events ----------------------------------------------------------------

void StunClient::onInput(char* data, int length, const InetAddr&)
{
    // Without a request there is nothing to match, so datagrams that arrive before the first run
    // or after a cancel are dropped without a log line.
    if (!request_ || length <= 0)
        return;
    StunMessage msg;
    if (!stunParseMessage(data, static_cast<unsigned int>(length), msg, false)) {
        // The datagram need not end in a zero byte; strnlen stops at the first zero or at length,
        // whichever comes first.
        const std::size_t shown = strnlen(data, static_cast<std::size_t>(length));
        VDC_TRACE(TGroup::STUN, TLevel::SEVERE, "onInput", logId_,
                  "Bad STUN message received, ignoring" + StringUtil::toPrintString(data, shown));
        return;
    }
    // A late answer to an earlier request or one meant for someone else.
    if (!sameMsgId(msg.header.transactionId, request_->header.transactionId))
        return;
    // Has to run before the state sees the message, so that an answer with just the XOR form also
    // shows its address in mappedAddress.
    takeXorMappedAddress(msg);
    DeferredRelease::Hold hold(release_);
    moveTo(state().response(*this, &msg, timeouts_));
}

void StunClient::takeXorMappedAddress(StunMessage& msg)
{
    // A plain mapped address in the answer wins; the XOR form is decoded only to fill the gap.
    if (!msg.hasXorMappedAddress || msg.hasMappedAddress)
        return;
    msg.hasMappedAddress = true;
    msg.mappedAddress.family = 1;
    msg.mappedAddress.address = StunUtils::decodeXorMappedAddress(msg.xorMappedAddress.address);
}

void StunClient::onError(std::string reason, QoxIcmpError kind)
{
    VDC_TRACE(TGroup::STUN, TLevel::WARNING, "onError", logId_, "UDP socket error: " + reason);
    DeferredRelease::Hold hold(release_);
    moveTo(state().errorSending(*this, kind, reason));
}

void StunClient::onClosed(std::string id)
{
    VDC_TRACE(TGroup::STUN, TLevel::WARNING, "onClosed", logId_, "What? UdpSocket closed?");
    // Dropped before the state is told, so a state that calls init() or sends in response finds no
    // socket and gets a failure. The id was passed by value and outlives the socket.
    socket_.reset();
    DeferredRelease::Hold hold(release_);
    moveTo(state().socketError(*this, id));
}

void StunClient::onTimeout(const void*)
{
    // Counts from the last sendBindingRequest(), which sets it to 0, so the first time-out of a
    // request hands 1 to the state. Retransmissions do not reset it.
    ++timeouts_;
    DeferredRelease::Hold hold(release_);
    moveTo(state().timeout(*this, timeouts_));
}

// ---- Requests -------------------------------------------------------------------------------

bool StunClient::init()
{
    if (!socket_)
        return false;
    return socket_->isOpen() || socket_->open(false);
}

void StunClient::sendBindingRequest(bool changeIp, bool changePort, const StunAddress4& destination)
{
    request_ = std::make_unique<StunMessage>();
    // The two flags go in the opposite order to this method's own parameters: port first, then IP.
    stunBuildReqSimple(request_.get(), toAtrString(userName_), changePort, changeIp);
    destination_ = StunUtils::mapToAceAddress(destination);
    timeouts_ = 0;
    retransmitLastRequest(StunDiscoveryState::timeoutValues[0]);
}

// Sends the same request_ again, so its transaction id stays and an answer to an earlier
// transmission still matches. The timer fires once per call, so the state has to call this again
// for a further attempt. The scale changes just the timer: an interval of 500 with scale 0.1 waits
// 50 ms.
void StunClient::retransmitLastRequest(int interval)
{
    retransmitInterval_ = interval;
    sendOutstanding();
    // Armed also when the request did not go out: the test then ends through its time-outs
    // instead of waiting for an answer that cannot come.
    const auto scaledMs = static_cast<long>(std::lround(interval * retransmitScale_));
    retransmitTimer_.start(TimeValue::fromMsec(scaledMs), Timer::ONCE, nullptr);
}

bool StunClient::sendOutstanding()
{
    char buffer[REQUEST_BUFFER];
    const StunAtrString noKey;
    // A missing request or socket yields 0 as well and so shares the failure path of an encoding
    // that did not work.
    const unsigned int length =
        request_ && socket_ ? stunEncodeMessage(*request_, buffer, sizeof buffer, noKey, false) : 0;
    if (length == 0) {
        VDC_TRACE(TGroup::STUN, TLevel::SEVERE, "retransmitLastRequest", logId_, "Failed encoding message!?");
        return false;
    }
    if (!socket_->sendTo(buffer, static_cast<int>(length), destination_)) {
        VDC_TRACE(TGroup::STUN, TLevel::WARNING, "retransmitLastRequest", logId_,
                  "Failed to send STUN request to " + destination_.get_host_addr_port());
        return false;
    }
    // Overwritten by each successful transmission, so the round trip is measured from the latest
    // one; a failed send leaves the earlier time in place.
    sendTime_ = Clock::now();
    sendTimeKnown_ = true;
    return true;
}

// ---- Results --------------------------------------------------------------------------------

void StunClient::gotNatType(UdpNatType type)
{
    // Stored before the reports, so a listener that reads getUdpNatType() or registers again from
    // its callback meets the new value.
    natType_ = type;
    VDC_TRACE(TGroup::STUN, TLevel::MAIN, "gotNatType", logId_, "Got new NAT type " + getNatTypeString(type));
    reportToAll(stunQueries_, [type](StunQuery& query) { query.onResult(type); });
    // Relies on the order of UdpNatType: values after UdpBlocked count as working UDP, UdpBlocked
    // itself does not. Inserting a type means checking this comparison.
    notifyUdpConnectivity(type > UdpBlocked);
}

void StunClient::gotPublicAddress(const StunAddress4& address)
{
    publicAddress_ = address;
    VDC_TRACE(TGroup::STUN, TLevel::INFO, "gotPublicAddress", logId_,
              "Got the public address! " + StunUtils::toString(address));
}

bool StunClient::sameAsPublicAddress(const StunAddress4& address)
{
    // The port counts too: a NAT that maps each destination separately may keep the IP and differ
    // in the port alone.
    return address.ip == publicAddress_.ip && address.port == publicAddress_.port;
}

bool StunClient::isLocalAddress(const StunAddress4& address)
{
    if (!socket_)
        return false;
    const InetAddr local = socket_->getLocalAddr();
    InetAddr candidate = StunUtils::mapToAceAddress(address);
    // The socket may be bound to no particular interface, so the address is also checked against
    // the host's own. The port must agree in either case: local port 6000 seen as 5000 is not
    // local.
    const bool ownAddress = candidate.haddr() == local.haddr() || NetUtil::isLocalAddress(candidate);
    return ownAddress && candidate.hport() == local.hport();
}

bool StunClient::hasMoreServers()
{
    return !servers_.empty() && position_ + 1 < servers_.size();
}

bool StunClient::useNextServer()
{
    if (!hasMoreServers())
        return false;
    // Advances even if the entry turns out unusable. The current server then stays, false is
    // returned, and another call tries the entry after it; hasMoreServers() tells whether one is
    // left.
    ++position_;
    const StunAddress4 next = parseServer(servers_[position_]);
    if (next.ip == 0 || next.port == 0)
        return false;
    primaryServer_ = next;
    // The alternate belonged to the server we leave.
    changedServer_ = StunAddress4{};
    resetRoundTrip();
    return true;
}

void StunClient::notifyUdpConnectivity(bool udpWorks)
{
    connectivity_ = udpWorks ? CONNECTIVITY_YES : CONNECTIVITY_NO;
    reportToAll(connectivityQueries_, [udpWorks](ConnectivityQuery& query) { query.onResult(udpWorks); });
}

void StunClient::updateRoundTripTime()
{
    if (!sendTimeKnown_)
        return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sendTime_).count();
    // A running mean with integer division. The default has weight 0, so a first sample of 40 ms
    // gives 40, not a mix with 100; a second of 61 gives (61 + 1 * 40) / 2 = 50. The product is
    // computed as long long so that it cannot overflow int.
    roundTripAverage_ = static_cast<int>((elapsed + roundTripSamples_ * static_cast<long long>(roundTripAverage_)) /
                                         (roundTripSamples_ + 1));
    ++roundTripSamples_;
}

void StunClient::requestOldStunMode()
{
    StunManager* manager = manager_ != nullptr ? manager_ : Subsystems::getStunMgr();
    if (manager != nullptr)
        manager->useOldStunMode(true);
}

// ---- Queries --------------------------------------------------------------------------------

void StunClient::registerStunResultListener(StunResultListener* listener, bool keep, unsigned int timeoutMs)
{
    DeferredRelease::Hold hold(release_);
    const bool known = natType_ != Unknown;
    if (known)
        listener->stunResultObtained(natType_);
    // A kept listener that has its answer gets no time-out, since that would report Unknown after
    // a real result.
    addQuery(stunQueries_, listener, keep, known ? 0 : timeoutMs, known);
}

void StunClient::registerUdpConnectivityListener(ConnectivityListener* listener, bool keep, unsigned int timeoutMs)
{
    DeferredRelease::Hold hold(release_);
    const bool known = connectivity_ != CONNECTIVITY_UNKNOWN;
    if (known)
        listener->onConnectivityResult(connectivity_ == CONNECTIVITY_YES);
    addQuery(connectivityQueries_, listener, keep, known ? 0 : timeoutMs, known);
}

template <class Query, class Listener>
void StunClient::addQuery(std::list<std::unique_ptr<Query>>& queries, Listener* listener, bool keep,
                          unsigned int timeoutMs, bool answered)
{
    if (answered && !keep)
        return;
    // Serials come from a rising counter, so a number held by reportToAll() cannot match a newer
    // query that happens to reuse the memory of a removed one.
    auto query = std::make_unique<Query>(*this, listener, keep, nextQuerySerial_++);
    if (timeoutMs != 0)
        query->armTimeout(timeoutMs);
    queries.push_back(std::move(query));
}

void StunClient::removeStunResultListener(StunResultListener* listener)
{
    removeFirstOf(stunQueries_, listener);
}

void StunClient::removeUdpConnectivityListener(ConnectivityListener* listener)
{
    removeFirstOf(connectivityQueries_, listener);
}

void StunClient::clearLists()
{
    stunQueries_.clear();
    connectivityQueries_.clear();
}

void StunClient::queryTimedOut(StunQuery& query)
{
    DeferredRelease::Hold hold(release_);
    // Unknown goes to this listener alone and natType_ is untouched, so a kept query still gets
    // the real result later. Without keep the query is destroyed in here and must not be used
    // afterwards.
    reportTo(stunQueries_, query.serial(), [](StunQuery& q) { q.onResult(Unknown); });
}

void StunClient::queryTimedOut(ConnectivityQuery& query)
{
    DeferredRelease::Hold hold(release_);
    // To the listener a time-out looks like blocked UDP, while connectivity_ keeps its value.
    reportTo(connectivityQueries_, query.serial(), [](ConnectivityQuery& q) { q.onResult(false); });
}

template <class Query, class Report>
void StunClient::reportToAll(std::list<std::unique_ptr<Query>>& queries, Report report)
{
    // Serials are collected first because a callback may erase list nodes and invalidate
    // iterators. With queries 1, 2 and 3, if the callback of 1 removes 2 and adds 4, then 1 and 3
    // are told.
    std::vector<unsigned long> serials;
    for (const auto& query : queries)
        serials.push_back(query->serial());
    for (unsigned long serial : serials)
        reportTo(queries, serial, report);
}

template <class Query, class Report>
void StunClient::reportTo(std::list<std::unique_ptr<Query>>& queries, unsigned long serial, Report report)
{
    // A client its owner let go of tells nobody anything more.
    if (release_.requested())
        return;
    const auto bySerial = [serial](const std::unique_ptr<Query>& q) { return q->serial() == serial; };
    auto found = std::find_if(queries.begin(), queries.end(), bySerial);
    if (found == queries.end())
        return;
    // Read before the callback, which may destroy the query.
    const bool keep = (*found)->keep();
    report(**found);
    // The callback may have removed it already, or changed the list around it.
    if (!keep)
        queries.remove_if(bySerial);
}

// Removes the oldest registration of the listener; one registered twice needs two calls. An
// unknown listener changes nothing.
template <class Query, class Listener>
void StunClient::removeFirstOf(std::list<std::unique_ptr<Query>>& queries, Listener* listener)
{
    auto found = std::find_if(queries.begin(), queries.end(),
                              [listener](const std::unique_ptr<Query>& q) { return q->listener() == listener; });
    if (found != queries.end())
        queries.erase(found);
}
