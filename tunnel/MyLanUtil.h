#pragma once

#include "net/UdpListener.h"
#include "util/TimeoutListener.h"

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

class SameLanCallback;
class NextPass;
class Timer;
class UdpSocket;
class UserTable;

// The same-LAN probe: asks another engine over UDP whether a user id is registered there and
// answers such questions for this engine's users. At most one probe is pending; no answer
// within 0.5 s counts as "not on the same LAN". Engine thread only.
class MyLanUtil : public UdpListener, public TimeoutListener {
public:
    // Reports NetUtil::getHostAddress() as the LAN address and receives on every address.
    MyLanUtil();
    // Reports the given address and binds both its sockets to it (loopback in tests).
    explicit MyLanUtil(std::string fixedLanAddress);
    ~MyLanUtil() override;
    MyLanUtil(const MyLanUtil&) = delete;
    MyLanUtil& operator=(const MyLanUtil&) = delete;

    void bindLocalUdp();
    void unbindLocalUdp();
    std::string getLocalUdpAddress() const { return localUdpAddress_; }
    int getLocalUdpPort() const { return localUdpPort_; }
    void addLocalUserId(const std::string& userId);
    void removeLocalUserId(const std::string& userId);
    void enableLanCheck(bool on);
    bool isLanCheckEnabled() const { return checkEnabled_; }
    void isOnSameLan(SameLanCallback* callback, const std::string& remoteUserId, const std::string& remoteAddress,
                     int remotePort);
    void cancel(SameLanCallback* callback);

    void onInput(char* data, int length, const InetAddr& from) override;
    void onError(std::string reason, QoxIcmpError kind) override;
    void onClosed(std::string id) override;
    void onTimeout(const void* arg) override;

    // The wire forms. Unparseable address text is written as 0.0.0.0.
    static std::string makeRequest(std::uint32_t id, const std::string& lanAddress, int port,
                                   const std::string& userId);
    static std::string makeResponse(std::uint32_t id, bool onSameLan);

    static const char* const CLASSNAME;

private:
    void receiveRequest(const unsigned char* data, int length, const InetAddr& from);
    void receiveResponse(const unsigned char* data, int length, const InetAddr& from);
    void send(const std::string& message, const InetAddr& to);
    // Ends the pending probe before telling its caller, who may start the next one.
    void answerPending(bool onSameLan);
    bool isPending() const { return pendingCallback_ != nullptr; }
    void answerReplaced();

    const std::string fixedLanAddress_;
    bool checkEnabled_ = true;
    std::unique_ptr<UdpSocket> receiver_;
    std::string localUdpAddress_;
    int localUdpPort_ = 0;
    std::unique_ptr<UserTable> users_;
    std::unique_ptr<Timer> pendingTimer_;
    SameLanCallback* pendingCallback_ = nullptr;
    std::uint32_t pendingId_ = 0;
    InetAddr pendingHost_;
    // Callers whose probe a newer one replaced: told "not on the same LAN" from the next pass,
    // so that one asking again from inside its answer cannot keep this call going.
    std::vector<SameLanCallback*> replaced_;
    std::unique_ptr<NextPass> replacedAnswer_;
    std::mt19937 random_;
};
