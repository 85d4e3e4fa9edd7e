/*
 * Plays both STUN roles on a socket it is given: it answers binding requests from peers and
 * matches responses to the probes it started. onInput() parses a datagram and passes it on by
 * message type. A request must pass the integrity and username checks before it is answered and
 * reported to the listener registered under its full username. A response must match a transaction
 * in transactions_ by id and by sender before the transaction sees it. Listeners may delete the
 * detector from their callbacks, so such calls come last in their methods.
 */
#include "stun/StunDetector.h"

#include "net/NetUtil.h"
#include "net/UdpSocket.h"
#include "stun/StunServerListener.h"
#include "stun/StunText.h"
#include "stun/StunTransaction.h"
#include "stun/StunUtils.h"
#include "stun/stun.h"
#include "util/QoxAssert.h"
#include "util/StringUtil.h"
#include "util/TraceFunctor.h"

namespace {
const char* const CLASSNAME = "StunDetector";
constexpr unsigned short DEFAULT_STUN_PORT = 3478;
constexpr unsigned int ANSWER_BUFFER = 1024;
constexpr std::uint8_t FAMILY_IPV4 = 1;

// Takes the text before the first comma: "a:3479,b" gives "a:3479". Without a comma, find()
// returns npos and substr() takes the whole string.
InetAddr firstServer(const std::string& stunServers)
{
    return NetUtil::parseAddress(stunServers.substr(0, stunServers.find(',')), DEFAULT_STUN_PORT);
}

// Peer bytes go into the log only as printable text.
std::string datagramText(const char* data, int length)
{
    return StringUtil::toPrintString(data, static_cast<size_t>(length));
}

std::string dump(const ourstun::StunMessage& msg)
{
    return StunUtils::toString(&msg);
}

} // namespace

StunDetector::StunDetector(UdpSocket* socket, const std::string& stunServers, const std::string& user,
                           const std::string& password)
    : socket_(socket),
      stunServer_(firstServer(stunServers)),
      localUser_(user),
      localPassword_(password)
{
}

StunDetector::StunDetector(UdpSocket* socket, const std::string& stunServers)
    : StunDetector(socket, stunServers, "", "")
{
}

StunDetector::StunDetector(UdpSocket* socket, InetAddr stunServer) : socket_(socket), stunServer_(stunServer) {}

StunDetector::~StunDetector()
{
    // The first bad message was logged in full when it came, so a total is worth a line only from
    // the second on.
    if (badMessages_ > 1)
        VDC_TRACE(TGroup::STUN, TLevel::WARNING, "dtor",
                  "Ignored " + std::to_string(badMessages_) + " bad STUN messages in all");
    // The transactions were created with a pointer to this detector, so they are told of its end
    // while its members still exist.
    if (!transactions_.empty())
        close();
}

void StunDetector::onInput(char* data, int length, const InetAddr& from)
{
    // A negative length would become a huge value in the unsigned casts below. Null data is
    // treated as an empty datagram for the same reason: nothing may be read from it.
    if (data == nullptr || length < 0)
        length = 0;
    ourstun::StunMessage msg;
    if (!ourstun::stunParseMessage(data, static_cast<unsigned int>(length), msg, false)) {
        badMessage(TLevel::SEVERE, data, length);
        return;
    }
    switch (msg.header.type) {
    case ourstun::BindRequestMsg:
        bindRequest(msg, data, length, from);
        break;
    case ourstun::BindResponseMsg:
    case ourstun::BindErrorResponseMsg:
        bindResponse(msg, data, length, from);
        break;
    // An indication expects no answer, so it ends here without a reply or a log line.
    case ourstun::BindIndicationMsg:
        break;
    default:
        badMessage(TLevel::WARNING, data, length);
        break;
    }
}

// Shared by datagrams that do not parse and by message types not handled here. After three of them
// one line has been written and the counter stands at 3, which the destructor reports.
void StunDetector::badMessage(int level, const char* data, int length)
{
    // Anyone who reaches the public socket can send these: one line, then only a count.
    if (badMessages_++ == 0)
        VDC_TRACE(TGroup::STUN, level, "onInput",
                  "Bad STUN message received, ignoring" + datagramText(data, length) +
                      " (further ones are only counted)");
}

// Works on the datagram as received, because the integrity value covers the encoded bytes and
// cannot be checked from the parsed message. That is why data and length travel along with the
// request.
bool StunDetector::integrityFails(const ourstun::StunMessage& request, const char* data, int length) const
{
    return request.hasMessageIntegrity &&
           !ourstun::verifyIntegrity(data, static_cast<unsigned int>(length), localPassword_.data(),
                                     static_cast<int>(localPassword_.size()));
}

void StunDetector::bindRequest(const ourstun::StunMessage& request, const char* data, int length, const InetAddr& from)
{
    if (integrityFails(request, data, length)) {
        VDC_TRACE(TGroup::STUN, TLevel::WARNING, "onInput",
                  "Received STUN request with bad message-integrity from " + NetUtil::dumpAdr(from) + "! Rejecting " +
                      dump(request));
        sendBindReject(request, 431, "Integrity Check Failure", from);
        return;
    }
    if (!request.hasUsername) {
        VDC_TRACE(TGroup::STUN, TLevel::WARNING, "bindRequest",
                  "Got bind request without username, rejecting " + dump(request));
        sendBindReject(request, 432, "Missing username", from);
        return;
    }
    // Built from the length field, since the name in the message need not end in a zero byte.
    const std::string user(request.username.value, request.username.length);
    // Only the start has to match localUser_, which leaves room for a part added by the peer.
    if (!StringUtil::isEqualStart(user, localUser_)) {
        VDC_TRACE(TGroup::STUN, TLevel::WARNING, "bindRequest",
                  "Got bind request with unknown username " + StringUtil::toPrintString(user.data(), user.size()) +
                      ", rejecting. Known would start with " + localUser_);
        sendBindReject(request, 436, "Unknown Username", from);
        return;
    }
    // The answer goes out before the report, because the report may delete this object and its
    // socket pointer with it.
    sendBindResponse(request, from);
    reportAccepted(user, request.hasPriority ? request.priority : 0, request.hasUseCandidate, from);
}

void StunDetector::sendBindResponse(const ourstun::StunMessage& request, const InetAddr& to)
{
    ourstun::StunMessage response;
    response.header.type = ourstun::BindResponseMsg;
    // Copied from the request, as the requester finds its pending request by this id.
    response.header.transactionId = request.header.transactionId;
    response.hasXorMappedAddress = true;
    response.xorMappedAddress.family = FAMILY_IPV4;
    // Reports the sender's address as it arrived here, which behind a NAT is the mapped one the
    // peer cannot see by itself.
    response.xorMappedAddress.address = StunUtils::xorMapAddress(to);
    response.hasUsername = true;
    response.username = request.username;
    char buffer[ANSWER_BUFFER];
    const unsigned int length =
        ourstun::stunEncodeMessage(response, buffer, sizeof buffer, StunText::of(localPassword_), true, false);
    if (length < 1) {
        VDC_TRACE(TGroup::STUN, TLevel::WARNING, "bindRequest",
                  "Failed encoding response towards " + NetUtil::dumpAdr(to) + "\n" + dump(response));
        return;
    }
    sendTo(buffer, static_cast<int>(length), to);
}

// Looks up the complete username, not the prefix that bindRequest() checked: with localUser_ "ab",
// a request from "ab:cd" reaches a listener added as "ab:cd", not one added as "ab". Without an
// entry it falls back to requestAccepted().
void StunDetector::reportAccepted(const std::string& user, unsigned int priority, bool useCandidate,
                                  const InetAddr& from)
{
    // Either call may delete this agent: nothing may follow it.
    auto entry = serverListeners_.find(user);
    if (entry != serverListeners_.end())
        entry->second->bindAccepted(user, from, localAddress(), priority, useCandidate);
    else
        requestAccepted(user, from);
}

void StunDetector::sendBindReject(const ourstun::StunMessage& request, int code, const char* text, const InetAddr& to)
{
    if (code < 1 || code > 699)
        code = 500;
    ourstun::StunMessage reject;
    reject.header.transactionId = request.header.transactionId;
    // The code travels as a class and a number: 431 becomes 4 and 31. A code outside 1 to 699 was
    // replaced by 500 above, which becomes 5 and 0.
    ourstun::stunCreateErrorResponse(reject, code / 100, code % 100, text);
    char buffer[ANSWER_BUFFER];
    const unsigned int length = ourstun::stunEncodeMessage(reject, buffer, sizeof buffer, {}, true, false);
    if (length < 1) {
        VDC_TRACE(TGroup::STUN, TLevel::SEVERE, "sendBindReject", "Failed encoding reject!");
        return;
    }
    sendTo(buffer, static_cast<int>(length), to);
}

// Success and error responses take the same path, and the transaction tells them apart. A response
// ignored here leaves its transaction in the map, so the proper answer can still arrive.
void StunDetector::bindResponse(const ourstun::StunMessage& response, const char* data, int length,
                                const InetAddr& from)
{
    auto entry = transactions_.find(StunTransaction::keyOf(response.header.transactionId));
    if (entry == transactions_.end()) {
        VDC_TRACE(TGroup::STUN, TLevel::WARNING, "bindResponse",
                  "No listener for response, ignoring " + dump(response));
        return;
    }
    StunTransaction* transaction = entry->second;
    // Anyone who saw or guessed the id could otherwise end the probe with an address of his own.
    if (from != transaction->destination()) {
        VDC_TRACE(TGroup::STUN, TLevel::WARNING, "bindResponse",
                  "Response from " + NetUtil::dumpAdr(from) + " to a request sent to " +
                      NetUtil::dumpAdr(transaction->destination()) + ", ignoring " + dump(response));
        return;
    }
    // The transaction makes this check because it was created with the password for its probe;
    // localPassword_ serves the requests that come in.
    if (response.hasMessageIntegrity && !transaction->integrityHolds(data, length)) {
        VDC_TRACE(TGroup::STUN, TLevel::WARNING, "bindResponse",
                  "Response with bad message-integrity from " + NetUtil::dumpAdr(from) + ", ignoring " +
                      dump(response));
        return;
    }
    transaction->responseReceived(response); // may delete this agent
}

StunTransaction* StunDetector::probe(StunTransactionListener* listener, const std::string& user,
                                     const std::string& password, const InetAddr& to, unsigned int priority,
                                     bool useCandidate)
{
    QOX_ASSERT(listener);
    auto* transaction = new StunTransaction(listener, this, user, password, to, priority, useCandidate);
    // On failure the listener has been told and may have deleted this agent.
    if (!transaction->sendRequest())
        return nullptr;
    // Entered only after a successful send. The key must equal keyOf() of the transaction id in
    // the request, since bindResponse() searches with that. The map holds plain pointers, so
    // erasing an entry does not delete the transaction.
    transactions_[transaction->key()] = transaction;
    return transaction;
}

void StunDetector::requestAccepted(const std::string& user, const InetAddr& from)
{
    VDC_TRACE(TGroup::STUN, TLevel::INFO, "requestAccepted",
              "Accepted incoming request from " + NetUtil::dumpAdr(from) + ", uid= " + user);
}

void StunDetector::addServerListener(const std::string& user, StunServerListener* listener)
{
    // One listener per username: a second registration replaces the first without telling it.
    serverListeners_[user] = listener;
}

void StunDetector::removeServerListener(const std::string& user, StunServerListener* listener)
{
    auto entry = serverListeners_.find(user);
    // The pointer is compared so that a listener already replaced cannot remove its successor:
    // after adding A and then B under one name, removing A changes nothing.
    if (entry != serverListeners_.end() && entry->second == listener)
        serverListeners_.erase(entry);
}

// Does nothing if the entry is gone, as it is when a transaction calls this while cancelAll() or
// close() is ending it.
void StunDetector::removeTransaction(StunTransaction* transaction)
{
    auto entry = transactions_.find(transaction->key());
    if (entry != transactions_.end() && entry->second == transaction)
        transactions_.erase(entry);
}

void StunDetector::sendIndication(const std::string& user, const std::string&, const InetAddr& to)
{
    ourstun::StunMessage indication;
    ourstun::stunBuildReqSimple(&indication, StunText::of(user), false, false);
    // The message is built as a plain request and then turned into an indication, so these two
    // changes have to follow stunBuildReqSimple().
    indication.header.type = ourstun::BindIndicationMsg;
    indication.hasChangeRequest = false;
    char buffer[ANSWER_BUFFER];
    const unsigned int length = ourstun::stunEncodeMessage(indication, buffer, sizeof buffer, {}, true, false);
    if (length < 1) {
        VDC_TRACE(TGroup::STUN, TLevel::WARNING, "sendIndication",
                  "Failed encoding STUN Bind Indication! " + dump(indication));
        return;
    }
    // The result is not used: an indication gets no answer, so there is no pending request to fail
    // or repeat.
    sendTo(buffer, static_cast<int>(length), to);
}

InetAddr StunDetector::localAddress() const
{
    return socket_ != nullptr ? socket_->getLocalAddr() : InetAddr();
}

// False covers both a missing socket and a failed send. The answers sent from this class ignore
// it, since a peer that gets no answer can repeat its request.
bool StunDetector::sendTo(const char* data, int length, const InetAddr& to)
{
    return socket_ != nullptr && socket_->sendTo(data, length, to);
}

// An error is only logged; the transactions stay in the map and are not ended by it.
void StunDetector::onError(std::string id, QoxIcmpError)
{
    VDC_TRACE(TGroup::STUN, TLevel::WARNING, "onError", "Socket error! " + id);
}

void StunDetector::onClosed(std::string id)
{
    VDC_TRACE(TGroup::STUN, TLevel::WARNING, "onClosed", "Socket's closed! " + id);
}

void StunDetector::cancelAll()
{
    while (!transactions_.empty()) {
        auto first = transactions_.begin();
        StunTransaction* transaction = first->second;
        // Erased before cancel(), so the loop moves on whatever the transaction does, and a
        // removeTransaction() from inside the call cannot invalidate an iterator in use.
        transactions_.erase(first);
        transaction->cancel();
    }
}

void StunDetector::close()
{
    VDC_TRACE(TGroup::STUN, TLevel::INFO, "close", "Shutting down StunDetector");
    // One at a time from the map itself: a listener may cancel another probe meanwhile, or start
    // a new one, which ends here too.
    while (!transactions_.empty()) {
        auto first = transactions_.begin();
        // The pointer is copied out first, because erasing the entry invalidates the iterator. The
        // map is looked at afresh on the next pass, so no iterator is held across
        // detectorClosed().
        StunTransaction* transaction = first->second;
        transactions_.erase(first);
        transaction->detectorClosed();
    }
}
