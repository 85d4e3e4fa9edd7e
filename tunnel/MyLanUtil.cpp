/*
 * Asks and answers the same-LAN question in single UDP datagrams and turns the outcome into a
 * callback. bindLocalUdp() opens the long-lived receiver, whose address and port travel in each
 * request, because send() uses a new socket per message and the answer has to reach the receiver.
 * isOnSameLan() stores id, host and callback, sends the request and starts the timer; a matching
 * response, a socket error or the time-out then ends the probe through answerPending(). For the
 * other side, onInput() hands a request to receiveRequest(), which looks up the user id and sends
 * back yes or no.
 */
#include "tunnel/MyLanUtil.h"

#include "net/NetUtil.h"
#include "net/UdpSocket.h"
#include "tunnel/SameLanCallback.h"
#include "tunnel/UserTable.h"
#include "util/NextPass.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/Timer.h"
#include "util/TraceFunctor.h"

#include <arpa/inet.h>

const char* const MyLanUtil::CLASSNAME = "MyLanUtil";

namespace {

constexpr unsigned char REQUEST = 1;
constexpr unsigned char RESPONSE = 2;
// One type byte, then id, address and port of four bytes each: 1 + 4 + 4 + 4 = 13. The user id
// fills the rest of the datagram.
constexpr int REQUEST_HEAD_SIZE = 13;
// One type byte, the four-byte id of the request and one result byte: 1 + 4 + 1 = 6.
constexpr int RESPONSE_SIZE = 6;
constexpr int PROBE_TIMEOUT_USEC = 500000;
constexpr std::uint32_t MAX_PORT = 65535;

// Writes the highest byte first and always four bytes, so port 5000 (0x1388) becomes 00 00 13 88.
void appendBigEndian(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// Does no length check; the callers compare the datagram length with the fixed sizes first.
std::uint32_t readBigEndian(const unsigned char* bytes)
{
    return static_cast<std::uint32_t>(StringUtil::bytesToInt(bytes, 4));
}

// Dotted text only: a LAN address is never looked up.
std::uint32_t dottedToHostOrder(const std::string& text)
{
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1 ? ntohl(address.s_addr) : 0;
}

std::string hex(const unsigned char* data, int length)
{
    return StringUtil::toHexString(data, static_cast<size_t>(length), true);
}

} // namespace

MyLanUtil::MyLanUtil() : MyLanUtil(std::string()) {}

MyLanUtil::MyLanUtil(std::string fixedLanAddress)
    : fixedLanAddress_(std::move(fixedLanAddress)),
      users_(std::make_unique<UserTable>()),
      random_(std::random_device{}())
{
}

// A pending probe is dropped: its timer goes with it and its caller is not called.
MyLanUtil::~MyLanUtil() = default;

// Has to run before isOnSameLan() can get a yes: until then the request carries port 0, which
// receiveRequest() does not answer, so the probe runs into its time-out. Calling it again replaces
// the receiver.
void MyLanUtil::bindLocalUdp()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "bindLocalUdp", "Creating LanUtil");
    localUdpAddress_ = fixedLanAddress_.empty() ? NetUtil::getHostAddress() : fixedLanAddress_;
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "bindLocalUdp", "localAddress = " + localUdpAddress_);
    receiver_.reset();
    receiver_ = std::make_unique<UdpSocket>(this, 0, "LanCheckReceiver");
    if (!fixedLanAddress_.empty())
        receiver_->setLocalAddr(InetAddr(0, dottedToHostOrder(fixedLanAddress_)));
    if (!receiver_->open(false))
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "bindLocalUdp", "ERROR: Failed to open the receiving UDP-port");
    // Read after open(), because the socket is bound to port 0 or to no chosen port and the real
    // one is known only then.
    localUdpPort_ = receiver_->getLocalAddr().hport();
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "bindLocalUdp",
              "Created LanUtil, local-address = " + localUdpAddress_ + ", local-port = " + n2s(localUdpPort_));
}

// A pending probe is not ended here; its timer still answers the caller.
void MyLanUtil::unbindLocalUdp()
{
    receiver_.reset();
    localUdpPort_ = 0;
}

void MyLanUtil::addLocalUserId(const std::string& userId)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "addLocalUserId", "Add local user-id = " + userId);
    users_->addUser(userId);
}

void MyLanUtil::removeLocalUserId(const std::string& userId)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "removeLocalUserId", "Remove local user-id = " + userId);
    users_->removeUser(userId);
}

// Works in both directions: isOnSameLan() then says no at once, and requests from other engines
// are answered with no. A probe already sent goes on.
void MyLanUtil::enableLanCheck(bool on)
{
    checkEnabled_ = on;
    VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "enableLanCheck",
              on ? "Lan check is enabled" : "Lan check is disabled (by config)");
}

// The callback may run before this method returns, when the check is disabled or the address is
// unusable. A pending probe is given up even in these cases, since the replacement comes first.
void MyLanUtil::isOnSameLan(SameLanCallback* callback, const std::string& remoteUserId,
                            const std::string& remoteAddress, int remotePort)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "isOnSameLan",
              "Check same lan, isLanCheckEnabled = " + StringUtil::toStringBool(checkEnabled_) + ", remoteUserId = " +
                  remoteUserId + ", remoteAddress = " + remoteAddress + ", remotePort = " + n2s(remotePort));
    // One probe at a time: the earlier caller must not wait for an answer meant for this one.
    if (isPending()) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "isOnSameLan",
                  "New request replaces the pending one, we are not on same LAN");
        replaced_.push_back(pendingCallback_);
        pendingCallback_ = nullptr;
        pendingTimer_.reset();
        if (replacedAnswer_ == nullptr)
            replacedAnswer_ = std::make_unique<NextPass>(
                nullptr, [this] { answerReplaced(); }, "MyLanUtil.Replaced");
        replacedAnswer_->schedule();
    }
    if (!checkEnabled_) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "isOnSameLan", "Lan-check is disabled, returning false");
        callback->isNotOnSameLan();
        return;
    }
    const InetAddr to(static_cast<unsigned short>(remotePort), remoteAddress.c_str());
    // The test uses the full int, because the cast above cuts it to 16 bits: 65541 would otherwise
    // pass as port 5.
    if (to.haddr() == 0 || remotePort <= 0 || static_cast<std::uint32_t>(remotePort) > MAX_PORT) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "isOnSameLan",
                  "ERROR: Invalid remote address " + remoteAddress + ":" + n2s(remotePort) +
                      ", we are not on same LAN");
        callback->isNotOnSameLan();
        return;
    }
    // Id, host and callback are set before sending, so that whatever comes back is matched against
    // this probe and not the previous one.
    pendingId_ = random_();
    pendingHost_ = to;
    pendingCallback_ = callback;
    send(makeRequest(pendingId_, localUdpAddress_, localUdpPort_, remoteUserId), to);
    pendingTimer_ = std::make_unique<Timer>(this, 0, PROBE_TIMEOUT_USEC, Timer::ONCE);
}

// The list is moved out first: a caller that asks again from its callback can add to replaced_,
// which would upset a loop running over it.
void MyLanUtil::answerReplaced()
{
    std::vector<SameLanCallback*> callers;
    callers.swap(replaced_);
    for (SameLanCallback* caller : callers)
        caller->isNotOnSameLan();
}

void MyLanUtil::cancel(SameLanCallback* callback)
{
    std::erase(replaced_, callback);
    // Without the null test, a null argument would match the empty pendingCallback_ of an idle
    // object.
    if (callback == nullptr || callback != pendingCallback_)
        return;
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "cancel", "Same-lan request withdrawn by its caller");
    pendingCallback_ = nullptr;
    pendingTimer_.reset();
}

void MyLanUtil::onInput(char* data, int length, const InetAddr& from)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onInput", "Received data = " + hex(bytes, length));
    // An empty datagram gets type -1 and so ends in the unknown branch without its first byte
    // being read.
    const int type = length > 0 ? bytes[0] : -1;
    if (type == REQUEST)
        receiveRequest(bytes, length, from);
    else if (type == RESPONSE)
        receiveResponse(bytes, length, from);
    else
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onInput",
                  "ERROR: Unknown input = " + StringUtil::toPrintString(data, static_cast<size_t>(length)));
}

void MyLanUtil::receiveRequest(const unsigned char* data, int length, const InetAddr& from)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onInput", "Received a request");
    if (length < REQUEST_HEAD_SIZE) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onInput",
                  "ERROR: Request of " + n2s(length) + " bytes is too short, dropped");
        return;
    }
    const std::uint32_t id = readBigEndian(data + 1);
    const InetAddr replyTo(0, readBigEndian(data + 5));
    const std::uint32_t port = readBigEndian(data + 9);
    const std::string userId(reinterpret_cast<const char*>(data + REQUEST_HEAD_SIZE),
                             static_cast<size_t>(length - REQUEST_HEAD_SIZE));
    const std::string address = replyTo.get_host_addr();
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onInput",
              "Request from " + address + ":" + n2s(port) + " on user " + userId);
    // The answer goes to the address in the request: never to anyone but its sender.
    if (replyTo.haddr() != from.haddr() || port == 0 || port > MAX_PORT) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onInput",
                  "ERROR: Request names " + address + ":" + n2s(port) + " but came from " + from.get_host_addr() +
                      ", not answered");
        return;
    }
    bool match = false;
    if (!checkEnabled_) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onInput", "Lan-check is disabled, returning false");
    } else if (users_->hasUser(userId)) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onInput", "Yess, user-id match");
        match = true;
    } else {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onInput", "Not user-id match for user " + userId);
    }
    // A no is sent as well, which spares the prober the 0.5 s wait. The target is the port named
    // in the request, not the one it came from, which belongs to a short-lived sending socket.
    send(makeResponse(id, match), InetAddr(static_cast<unsigned short>(port), replyTo.haddr()));
}

void MyLanUtil::receiveResponse(const unsigned char* data, int length, const InetAddr& from)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onInput", "Received a response");
    if (length < RESPONSE_SIZE) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onInput",
                  "ERROR: Response of " + n2s(length) + " bytes is too short, dropped");
        return;
    }
    const bool onSameLan = data[5] != 0;
    if (onSameLan)
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onInput", "Received OK, we are on same LAN");
    else
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onInput", "Received ERROR, we are not on same LAN");
    // Answers that come after the time-out or after cancel() end here.
    if (!isPending())
        return;
    const std::uint32_t id = readBigEndian(data + 1);
    // Only the host is compared, not the port: the answer leaves from a new socket, so its port
    // differs from the one the request was sent to.
    if (id != pendingId_ || from.haddr() != pendingHost_.haddr()) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onInput",
                  "ERROR: Response " + n2s(id) + " from " + from.get_host_addr() +
                      " does not answer the pending request, ignored");
        return;
    }
    answerPending(onSameLan);
}

// The receiver and the sending sockets share this listener; with no probe pending, an error is
// only traced.
void MyLanUtil::onError(std::string reason, QoxIcmpError)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onError",
              "UDP-port received error = " + reason + ", we are not on same LAN");
    if (isPending())
        answerPending(false);
}

void MyLanUtil::onClosed(std::string id)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onClosed", "UDP-port closed, " + id);
}

void MyLanUtil::onTimeout(const void*)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onTimeout", "Timeout on same-lan request, we are not on same LAN");
    answerPending(false);
}

// If the callback were still set during the call, a caller asking again would find itself pending
// and be told no a second time; a timer reset after the call would stop the new probe's timer.
void MyLanUtil::answerPending(bool onSameLan)
{
    SameLanCallback* callback = pendingCallback_;
    pendingCallback_ = nullptr;
    pendingTimer_.reset();
    if (callback == nullptr)
        return;
    if (onSameLan)
        callback->isOnSameLan();
    else
        callback->isNotOnSameLan();
}

void MyLanUtil::send(const std::string& message, const InetAddr& to)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    const int length = static_cast<int>(message.size());
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "send",
              "Sending " + n2s(length) + " bytes to " + to.get_host_addr() + ":" + n2s(to.hport()) + ", " +
                  hex(bytes, length));
    UdpSocket sender(this, 0, "LanCheckSender");
    // The source address must equal the one named in the request, or receiveRequest() drops it;
    // for an answer it must equal the host that was asked.
    if (!fixedLanAddress_.empty())
        sender.setLocalAddr(InetAddr(0, dottedToHostOrder(fixedLanAddress_)));
    // A lost message ends by the prober's time-out.
    if (sender.open(false))
        sender.sendTo(message.data(), length, to);
}

std::string MyLanUtil::makeRequest(std::uint32_t id, const std::string& lanAddress, int port, const std::string& userId)
{
    std::string message(1, static_cast<char>(REQUEST));
    appendBigEndian(message, id);
    appendBigEndian(message, dottedToHostOrder(lanAddress));
    appendBigEndian(message, static_cast<std::uint32_t>(port));
    return message + userId;
}

// The id must be the one from the request, or the prober ignores the answer. Id 7 with yes gives
// 02, 00000007, 01.
std::string MyLanUtil::makeResponse(std::uint32_t id, bool onSameLan)
{
    std::string message(1, static_cast<char>(RESPONSE));
    appendBigEndian(message, id);
    message.push_back(onSameLan ? 1 : 0);
    return message;
}
