#include "util/AsyncManager.h"

#include "net/UdpSocketImplementation.h"
#include "util/AsyncHandler.h"
#include "util/NumberFormat.h"
#include "util/QoxAssert.h"
#include "util/TraceFunctor.h"

#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {
const char* const CLASSNAME = "AsyncManager";
const unsigned int FIRST_CAPACITY = 10;
} // namespace

AsyncManager::AsyncManager()
{
    // The socket made its descriptor with the member, just before this: keep why that failed
    // (no descriptor left, say) for open() to report.
    int creationError = errno;
    if (!hasDescriptor())
        openError_ = creationError;
    socket_.setListener(this);
}

bool AsyncManager::hasDescriptor() const
{
    UdpSocketImplementation* impl = socket_.implementation();
    return impl != nullptr && impl->descriptor().valid();
}

AsyncManager::~AsyncManager()
{
    // Handlers that outlive their reactor must not reach back into a manager that is gone.
    for (unsigned int id = currentSize_; id >= 1; --id)
        if (handlerList_[id] != nullptr)
            handlerList_[id]->detatch();
}

std::uint32_t AsyncManager::drawCookie()
{
    std::uint32_t cookie = 0;
    ssize_t n;
    do {
        n = getrandom(&cookie, sizeof(cookie), 0);
    } while (n == -1 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof(cookie))) {
        // No kernel randomness: the own-address test still keeps other senders out.
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "set_reactor",
                  "WARNING: getrandom failed, wake-up cookie from the clock");
        cookie = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return cookie;
}

void AsyncManager::set_reactor(Reactor* reactor)
{
    socket_.setDebugId("AsyncManager");
    socket_.set_reactor(reactor);
    socket_.setReceiveBuffer(inPacket_, sizeof(inPacket_));
    socket_.setLocalAddr(InetAddr("127.0.0.1"));
    cookie_ = drawCookie();
}

bool AsyncManager::open()
{
    if (!hasDescriptor())
        return false;
    if (!socket_.open(false)) {
        openError_ = errno;
        return false;
    }
    ownAddress_ = socket_.getLocalAddr();
    return true;
}

unsigned int AsyncManager::freeId()
{
    for (unsigned int id = 1; id <= currentSize_; ++id)
        if (handlerList_[id] == nullptr)
            return id;
    unsigned int id = currentSize_ + 1;
    if (handlerList_.empty())
        handlerList_.assign(FIRST_CAPACITY + 1, nullptr);
    else if (id > handlerList_.size() - 1)
        handlerList_.resize(2 * (handlerList_.size() - 1) + 1, nullptr);
    return id;
}

bool AsyncManager::registerHandler(AsyncHandler* handler)
{
    bool firstTable = handlerList_.empty();
    unsigned int id = freeId();
    handlerList_[id] = handler;
    handler->id(id);
    ++handlers_;
    if (id > currentSize_)
        currentSize_ = id;
    return firstTable ? open() : true;
}

bool AsyncManager::unregisterHandler(AsyncHandler* handler)
{
    unsigned int id = handler->id();
    if (id == 0 || id >= handlerList_.size() || handlerList_[id] != handler)
        return false;
    handlerList_[id] = nullptr;
    while (currentSize_ > 0 && handlerList_[currentSize_] == nullptr)
        --currentSize_;
    --handlers_;
    handler->id(0);
    return true;
}

bool AsyncManager::notify(AsyncHandler* handler, unsigned int event)
{
    // The table is the reactor thread's, which may grow it while another thread is here: only the
    // handler's own id, set before it could be handed to that thread, is safe to look at.
    QOX_ASSERT(handler->id() != 0);
    WakeUp packet{cookie_, handler->id(), event}; // a record of this call: callers may race
    UdpSocketImplementation* impl = socket_.implementation();
    if (impl != nullptr && impl->sendQuietly(reinterpret_cast<const char*>(&packet), sizeof(packet), ownAddress_))
        return true;
    failedNotifications_.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void AsyncManager::reportFailedNotifications()
{
    unsigned int failed = failedNotifications_.exchange(0, std::memory_order_relaxed);
    if (failed != 0)
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "notify",
                  "ERROR: " + n2s(failed) + " wake-up datagram(s) could not be sent");
}

void AsyncManager::onInput(char* data, int length, const InetAddr& from)
{
    QOX_ASSERT(data == (char*)inPacket_);
    reportFailedNotifications();
    if (from != ownAddress_ || length != static_cast<int>(sizeof(WakeUp)))
        return;
    WakeUp packet;
    std::memcpy(&packet, data, sizeof(packet));
    if (packet.cookie != cookie_ || packet.id == 0 || packet.id > currentSize_)
        return;
    AsyncHandler* handler = handlerList_[packet.id];
    if (handler != nullptr)
        handler->onEvent(packet.event);
}

void AsyncManager::reset()
{
    for (unsigned int id = 1; id <= currentSize_ && currentSize_ > 0; ++id)
        if (handlerList_[id] != nullptr)
            unregisterHandler(handlerList_[id]);
    QOX_ASSERT(handlers_ == 0);
    QOX_ASSERT(currentSize_ == 0);
    socket_.stop();
    socket_.start();
}
