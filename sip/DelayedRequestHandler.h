#pragma once

#include "sip/SipProxyTransaction.h"
#include "util/TimeoutListener.h"

#include <memory>

class Timer;

// Holds a softphone's REGISTER while the control tunnel comes up: answered 100 at once, it is
// handed back to the proxy when the tunnel is up, or answered 500 when the hold runs out. The
// proxy keeps it in its list of held requests, never in the request map, and deletes it.
class DelayedRequestHandler : public SipProxyTransaction, private TimeoutListener {
public:
    static const char* const CLASSNAME;

    DelayedRequestHandler(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings);
    ~DelayedRequestHandler() override;

    void processRequest() override;
    // Only the proxy ends it.
    [[nodiscard]] bool isDone() const override { return false; }
    [[nodiscard]] bool heldByMapAlone() const override { return false; }
    // The tunnel is up: the request goes back to the proxy as if it had just arrived.
    void reprocess();

protected:
    [[nodiscard]] bool isMyAddress(const std::string& /*host*/, int /*port*/) const override { return false; }

private:
    void onTimeout(const void* arg) override;

    std::unique_ptr<Timer> holdTimer;
};
