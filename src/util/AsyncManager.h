#pragma once

#include "net/InetAddr.h"
#include "net/UdpListener.h"
#include "net/UdpSocket.h"

#include <atomic>
#include <cstdint>
#include <vector>

class AsyncHandler;
class Reactor;

// A reactor's wake-up channel: notify sends a 12-byte datagram {cookie, handler id, event} to
// the reactor's own loopback socket; reading it on the reactor thread calls the handler's
// onEvent. Datagrams from elsewhere, of another length or with another cookie are dropped.
class AsyncManager : public UdpListener {
public:
    AsyncManager();
    ~AsyncManager() override;

    void set_reactor(Reactor* reactor);
    bool open();
    bool isOpen() { return socket_.isOpen(); }
    // The errno of the last failed open; 0 when none failed.
    int openError() const { return openError_; }
    bool registerHandler(AsyncHandler* handler);
    bool unregisterHandler(AsyncHandler* handler);
    // Safe from any thread and from a signal handler: no lock, no allocation, no logging.
    bool notify(AsyncHandler* handler, unsigned int event);
    void reset();

    void onInput(char* data, int length, const InetAddr& from) override;
    void onError(std::string, QoxIcmpError) override {}
    void onClosed(std::string) override {}

    const InetAddr& ownAddress() const { return ownAddress_; }
    std::uint32_t cookie() const { return cookie_; }
    unsigned int handlerCount() const { return handlers_; }
    unsigned int highestId() const { return currentSize_; }
    size_t capacity() const { return handlerList_.empty() ? 0 : handlerList_.size() - 1; }

private:
    struct WakeUp {
        std::uint32_t cookie;
        std::uint32_t id;
        std::uint32_t event;
    };
    static_assert(sizeof(WakeUp) == 12, "the wake-up datagram is three 32-bit words");

    bool hasDescriptor() const;
    unsigned int freeId();
    void reportFailedNotifications();
    static std::uint32_t drawCookie();

    std::vector<AsyncHandler*> handlerList_; // indexed by id; entry 0 unused
    unsigned int currentSize_ = 0;           // highest id in use
    unsigned int handlers_ = 0;
    UdpSocket socket_;
    InetAddr ownAddress_;
    std::uint32_t cookie_ = 0;
    int openError_ = 0;
    alignas(WakeUp) char inPacket_[24];
    std::atomic<unsigned int> failedNotifications_{0};
};
