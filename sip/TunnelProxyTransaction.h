#pragma once

#include "sip/ProxyClientTransaction.h"
#include "util/DeferredRelease.h"
#include "util/TimeoutListener.h"

#include <memory>

class Timer;

// A forwarding transaction whose service side is the control tunnel: a request from the
// softphone goes to the service as SIP text through the tunnel and its answers come back to the
// softphone through the stack; a request the service sent through the tunnel goes to the
// softphone through the stack and its answers go back through the tunnel. Every answer of its
// own (100 Trying, rejections) goes back the way the request came.
//
// The stack's timers do not cover the tunnel road: a request that gets no final answer within
// tunnelAnswerSeconds is answered 408 (an ACK is not answered) and the transaction leaves the
// request map; it ends there when the map alone held it, else its holder is told it is unfiled.
// A transaction of a call instead hears that 408 as its answer, so that the call moves on.
// A provisional answer to an INVITE gives the final one three minutes more.
class TunnelProxyTransaction : public ProxyClientTransaction, private TimeoutListener {
public:
    static const char* const CLASSNAME;

    TunnelProxyTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
                           RegistrationTable* registrations, bool fromTunnel);
    ~TunnelProxyTransaction() override;

    void processResponse(std::unique_ptr<sipstack::SipMessage> response) override;
    std::string toString() const override;
    [[nodiscard]] bool isFromTunnel() const { return fromTunnel; }

protected:
    void determineRequestTarget() override;
    void forwardRequest() override;
    void sendRequest(sipstack::SipMessage& message) override;
    void formatRequest(sipstack::SipMessage& message) override;
    void sendResponse(std::unique_ptr<sipstack::SipMessage> response) override;

    // Someone else now bounds the wait for the last word (the tunnel server's own time-out).
    void stopAnswerTimer();
    // Ends the transaction from outside the dispatcher: out of the request map, then deleted
    // (at once, or when the work on its own stack ends). Not to be touched afterwards.
    void finishNow();
    // Whether a missing answer reaches this transaction as a 408 answer of its own.
    [[nodiscard]] virtual bool hearsItsOwnTimeout() const { return false; }

private:
    void onTimeout(const void* arg) override;

    const bool fromTunnel;
    std::unique_ptr<Timer> answerTimer;
    DeferredRelease release;
};
