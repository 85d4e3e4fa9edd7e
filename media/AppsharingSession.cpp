/*
 * Keeps each stream in connections_ under its name, whether it came through the local acceptor or
 * as a leg announced by the registration. init() binds the port and then asks for the
 * registration, whose answer sets reserved_. Closing runs through shutDown(), where each stream's
 * report moves it from connections_ to closedConnections_. freeClosed() thins that list on a later
 * pass and arms the terminator once the session is closed and the list is empty. closed_ turns
 * away accepts, legs and answers that arrive afterwards.
 */
#include "media/AppsharingSession.h"

#include "media/AppsharingConnection.h"
#include "media/MediaSessionOwner.h"
#include "media/SoftphoneMediaAddress.h"
#include "media/Terminator.h"
#include "net/NetUtil.h"
#include "net/TcpAcceptor.h"
#include "net/TcpConnection.h"
#include "sdk/core/CallEndReason.h"
#include "tunnel/Registration.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

#include <netinet/in.h>

#include <algorithm>

const char* const AppsharingSession::CLASSNAME = "AppsharingSession";
const std::string AppsharingSession::apprtpTransport = "application/rtp";

AppsharingSession::AppsharingSession(Registration* registration, MediaSessionOwner* owner, std::string mediaName,
                                     Settings settings, MediaTunnelProvider& tunnels, Reactor* reactor)
    : registration_(registration),
      owner_(owner),
      peer_(0, 0u),
      mediaName_(std::move(mediaName)),
      settings_(settings),
      tunnels_(tunnels),
      reactor_(reactor),
      freeClosed_(
          reactor, [this] { freeClosed(); }, "AppsharingSession.freeClosed"),
      terminator_(std::make_unique<Terminator>(this, reactor))
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "ctor", mediaName_, "Create AppsharingSession " + mediaName_);
}

// Without a close first the streams end here too; none reports any more.
AppsharingSession::~AppsharingSession()
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "dtor", mediaName_, "Delete AppsharingSession " + mediaName_);
    acceptor_.reset();
    connections_.clear();
    closedConnections_.clear();
}

void AppsharingSession::init()
{
    // A port nobody listens on must not reach the SDP.
    if (!listen()) {
        fail(CallEndReason::SOCKET_FAILURE);
        return;
    }
    (void)registration_->regResListener(this, owner_->getCallIdentifier(), owner_->getRemoteUser());
}

// The call forgets a failed session: it ends itself as a close would, and tells nothing more.
void AppsharingSession::fail(CallEndReason* reason)
{
    if (closed_)
        return;
    // Set before shutDown(), because connectionClosed() reads it while the streams close and then
    // withholds mediaDisconnected(); the owner gets mediaFailed() alone.
    rejected_ = true;
    shutDown(reason);
    owner_->mediaFailed(this, reason);
}

InetAddr AppsharingSession::listenAddressFor(int configuredPort, bool onlyLocalSip, const std::string& localAddress,
                                             const std::string& sipArrival, const std::string& hostAddress)
{
    InetAddr address(0, INADDR_LOOPBACK);
    if (!onlyLocalSip) {
        const std::string chosen = SoftphoneMediaAddress::choose({{}, localAddress}, sipArrival, hostAddress).offered;
        address = InetAddr(0, chosen.c_str());
    }
    // The range is checked before the cast, which keeps only 16 bits: 67039 would otherwise become
    // port 1503. Zero, negative and too large values all ask for a port chosen by the system.
    address.hport(configuredPort > 0 && configuredPort <= 0xffff ? static_cast<unsigned short>(configuredPort) : 0);
    return address;
}

// Tries the configured port, then a random one on the same address, so that a port already in use
// does not fail the session. On false acceptor_ stays set but not open; init() then calls fail(),
// whose shutDown() drops it.
bool AppsharingSession::listen()
{
    acceptor_ = std::make_unique<TcpAcceptor>(this, CLASSNAME, reactor_, LISTEN_BACKLOG);
    InetAddr address = settings_.listenAddress;
    if (!acceptor_->open(address, -1, false)) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "init", mediaName_,
                  "tcpServer->open failed on port " + n2s(address.hport()));
        address.hport(0);
        if (!acceptor_->open(address, -1, false)) {
            VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "init", mediaName_,
                      "tcpServer->open with random port failed!");
            return false;
        }
    }
    const InetAddr bound = acceptor_->get_localaddr();
    localMediaAddress_ = (bound.haddr() != INADDR_ANY ? bound : address).get_host_addr();
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "init", mediaName_,
              "tcpServer->open ok! Listening on port " + n2s(bound.hport()));
    return true;
}

// With port 5000 configured but taken and 40123 bound instead, this gives 40123 while the acceptor
// is open and 5000 once shutDown() has dropped it; with port 0 configured it then gives 1503.
unsigned AppsharingSession::getLocalMediaPort()
{
    unsigned port = settings_.listenAddress.hport() != 0 ? settings_.listenAddress.hport() : DEFAULT_PORT;
    if (acceptor_ != nullptr && acceptor_->isOpen())
        port = acceptor_->get_localaddr().hport();
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "getLocalMediaPort", mediaName_, " port= " + n2s(port));
    return port;
}

bool AppsharingSession::isReserved()
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "isReserved", mediaName_,
              std::string("I'm ") + (reserved_ ? "reserved" : "NOT reserved!"));
    return reserved_;
}

bool AppsharingSession::isActive()
{
    const bool active = acceptor_ != nullptr || reserved_;
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "isActive", mediaName_,
              std::string("I'm ") + (active ? "active" : "NOT active!"));
    return active;
}

bool AppsharingSession::isRejected()
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "isRejected", mediaName_,
              std::string("I'm ") + (rejected_ ? "rejected" : "NOT rejected!"));
    return rejected_;
}

// mediaConnected_ is never cleared, so one stream that ever relayed makes the answer NORMAL, even
// when it closed long ago.
CallEndReason* AppsharingSession::getFailReason()
{
    CallEndReason* reason = hadMediaBothWays() ? CallEndReason::NORMAL : CallEndReason::NOT_END_TO_END_MEDIA;
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "getFailReason", mediaName_, reason->toString());
    return reason;
}

void AppsharingSession::cancelModifications()
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "cancelModifications", mediaName_, "");
}

void AppsharingSession::accepted()
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "accepted", mediaName_, "");
}

void AppsharingSession::ack()
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "ack", mediaName_, "Not doing much in ack...");
}

bool AppsharingSession::modify(const std::string&)
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "modify", mediaName_, "Not implemented!");
    return false;
}

// Must come before legIsReserved(), which hands peer_ to the stream it creates; a stream already
// filed keeps the address it was given. The control port is ignored.
void AppsharingSession::setPeerAddress(const std::string& address, unsigned mediaPort, unsigned)
{
    peer_ = InetAddr(static_cast<unsigned short>(mediaPort & 0xffff), address.c_str());
}

void AppsharingSession::prepareClose()
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "prepareClose", mediaName_, "Preparing closure of TCP channels... ");
    for (auto& [name, connection] : connections_)
        connection->prepareClose();
}

// A repeated close does nothing. Unlike fail(), this leaves rejected_ false, so the last stream to
// close still brings mediaDisconnected() to the owner; with no stream filed the owner hears
// nothing.
void AppsharingSession::close(CallEndReason* reason)
{
    if (closed_)
        return;
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "close", mediaName_,
              "Stopping " + mediaName_ + ", reason \"" + (reason != nullptr ? reason->toString() : "") + "\"");
    shutDown(reason);
}

// Walks a copy of the names, because connectionClosed() erases from connections_ during
// closeAll(). Each name is looked up again, since the owner may have closed that stream from
// inside an earlier report.
void AppsharingSession::shutDown(CallEndReason* reason)
{
    closed_ = true;
    acceptor_.reset();
    prepareClose();
    // Each close takes its entry out of the map; the last one tells the owner.
    for (const std::string& name : connectionNames())
        if (AppsharingConnection* open = connection(name))
            open->closeAll(reason);
    connections_.clear();
    // The session goes once no closed stream waits for its reservation's answer any more.
    freeClosed_.schedule();
}

std::vector<std::string> AppsharingSession::connectionNames() const
{
    std::vector<std::string> names;
    for (const auto& [name, connection] : connections_)
        names.push_back(name);
    return names;
}

AppsharingConnection* AppsharingSession::connection(const std::string& name) const
{
    auto found = connections_.find(name);
    return found != connections_.end() ? found->second.get() : nullptr;
}

// A name the peer's streams took already is skipped: numbers are never reused.
std::string AppsharingSession::nextConnectionName()
{
    // For a medium "app" whose peer already took "app-1", the counter goes from 0 to 1, finds that
    // name used, and yields "app-2".
    std::string name;
    do
        name = mediaName_ + "-" + std::to_string(++connectionCounter_);
    while (connections_.count(name) != 0);
    return name;
}

// Files before opening, because open() may close the stream at once and connectionClosed() looks
// for it in the map. The raw pointer stays valid across the move. The name must be free: assigning
// over an entry would destroy the stream in it, so both callers check beforehand.
void AppsharingSession::file(std::unique_ptr<AppsharingConnection> connection)
{
    AppsharingConnection* filed = connection.get();
    connections_[filed->getConnectionName()] = std::move(connection);
    filed->open();
}

void AppsharingSession::onAccept(TcpConnection* accepted)
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "onAccept", mediaName_,
              "Incoming TCP connection " + NetUtil::dumpAdr(accepted->getRemoteAddr()));
    if (closed_) {
        delete accepted;
        return;
    }
    const AppsharingConnection::Context context{owner_, this, registration_, tunnels_, reactor_};
    file(std::make_unique<AppsharingConnection>(context, nextConnectionName(), accepted));
}

void AppsharingSession::regResListenerOk()
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "regResListenerOk", mediaName_, "");
    if (closed_) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "regResListenerOk", mediaName_,
                  "Registered reservation listener, but I'm already closed...");
        return;
    }
    reserved_ = true;
    owner_->mediaReserved(mediaName_);
}

void AppsharingSession::regResListenerFailed(std::string error)
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "regResListenerFailed", mediaName_,
              "Whops! Failed registering listener for incoming TCP connections! " + error);
    fail(CallEndReason::RESERVE_MEDIA_FAILED);
}

void AppsharingSession::legIsReserved(std::string, std::string mediaName)
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "legIsReserved", mediaName_,
              "A leg is reserved... more info on todo list...");
    if (closed_)
        return;
    if (!isSafeStreamName(mediaName)) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "legIsReserved", mediaName_,
                  "Dropping a leg reserved under an unusable name \"" +
                      StringUtil::truncString(mediaName, MAX_STREAM_NAME, true) + "\" (" + n2s(mediaName.size()) +
                      " B)");
        return;
    }
    // The service announces every leg of the call, the audio one too: only this medium's are ours.
    if (!isOwnStreamName(mediaName)) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "legIsReserved", mediaName_,
                  "Leaving a leg of another medium alone: \"" +
                      StringUtil::truncString(mediaName, MAX_STREAM_NAME, true) + "\"");
        return;
    }
    if (connections_.count(mediaName) != 0) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::SEVERE, "legIsReserved", mediaName_,
                  "I already have a connection with name " + mediaName + "! Not doing another!");
        return;
    }
    const AppsharingConnection::Context context{owner_, this, registration_, tunnels_, reactor_};
    file(std::make_unique<AppsharingConnection>(context, mediaName, peer_));
}

// The other side names its streams after the medium, as this side does (nextConnectionName).
bool AppsharingSession::isOwnStreamName(const std::string& name) const
{
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. For "app", the names "app" and "app-7" pass; "apps" and "audio" do not.
    return name == mediaName_ || name.rfind(mediaName_ + "-", 0) == 0;
}

// The other side chooses the name; it reaches every log line and request of its stream.
bool AppsharingSession::isSafeStreamName(const std::string& name)
{
    // The size counts bytes: 64 pass, 65 do not. The cast matters where char is signed: a UTF-8
    // byte such as 0xC3 would be negative, hence below 0x20, and the name would be refused.
    return !name.empty() && name.size() <= MAX_STREAM_NAME && std::none_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

void AppsharingSession::connectionOpened(AppsharingConnection* opened)
{
    if (mediaConnected_)
        return;
    mediaConnected_ = true;
    owner_->mediaConnected(opened->getConnectionName());
}

// Streams still awaiting an answer stay, and connectionSettled() schedules another run for them. A
// session that is still open frees its closed streams here too, but does not arm the terminator.
void AppsharingSession::freeClosed()
{
    std::erase_if(closedConnections_,
                  [](const std::unique_ptr<AppsharingConnection>& closed) { return !closed->awaitsReservation(); });
    // The registration's time-out bounds the wait for a late answer.
    if (closed_ && closedConnections_.empty())
        terminator_->arm();
}

void AppsharingSession::connectionSettled(AppsharingConnection*)
{
    freeClosed_.schedule();
}

void AppsharingSession::connectionClosed(AppsharingConnection* closed, CallEndReason* reason)
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "connectionClosed", mediaName_,
              "Closed some connection for some reason");
    auto found = connections_.find(closed->getConnectionName());
    // The pointer is compared as well as the name: a name becomes free once its stream has closed,
    // so a newer stream may be filed under it and must not be taken out by a report of the old
    // one.
    if (found == connections_.end() || found->second.get() != closed)
        return;
    // Moving the pointer leaves the object where it is, so it can still give its name in the
    // report below, and the call that came from inside it can return into it.
    closedConnections_.push_back(std::move(found->second));
    connections_.erase(found);
    freeClosed_.schedule();
    // A failing session's last word is the failure.
    if (connections_.empty() && !rejected_)
        owner_->mediaDisconnected(closed->getConnectionName(), reason);
}
