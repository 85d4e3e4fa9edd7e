#pragma once

#include "net/InetAddr.h"
#include "stun/StunTransactionListener.h"
#include "util/StunClock.h"
#include "util/TimeoutListener.h"

#include <memory>
#include <string>

class StunSender;
class StunTransaction;

// Keeps a NAT binding towards the far end open: every period it repeats, from the sender's
// public socket, the probe that was recorded for that destination. A refresh that fails or stays
// unanswered is not reported; the next period tries again. Owned by its sender; destroying it
// withdraws the wait and the outstanding probe. Engine thread only.
class RefreshBindingTask : public TimeoutListener, private StunTransactionListener {
public:
    static const char* const CLASSNAME;

    // Arms the first period at once; periodMs is at least one second (the session's floor).
    RefreshBindingTask(StunSender& sender, std::string user, std::string password, const InetAddr& address,
                       unsigned priority, StunClock& clock, int periodMs);
    ~RefreshBindingTask() override;
    RefreshBindingTask(const RefreshBindingTask&) = delete;
    RefreshBindingTask& operator=(const RefreshBindingTask&) = delete;

    void onTimeout(const void* arg) override;

    const InetAddr& address() const { return address_; }
    bool probing() const { return transaction_ != nullptr; }

private:
    void probeFailed(StunFailureReason reason, const std::string& text) override;
    void probeSucceeded(const std::string& user, const InetAddr& mapped) override;
    void cancelProbe();

    StunSender& sender_;
    std::string user_;
    std::string password_;
    InetAddr address_;
    unsigned priority_;
    StunClock& clock_;
    int periodMs_;
    std::unique_ptr<StunClock::Wait> wait_;
    StunTransaction* transaction_ = nullptr;
};
