#pragma once

#include "sip/ProxyClientTransaction.h"
#include "sip/ShareCount.h"
#include "util/DeferredRelease.h"
#include "util/TimeoutListener.h"

#include <memory>

class NextPass;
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
//
// A request that would not fit into one tunnel frame is not sent: it is answered 513 (an ACK is
// dropped), a call's transaction hearing it on the next pass as it hears the 408, and nothing of
// the transaction goes into the tunnel after. So is a request from the service that would not fit
// into one UDP datagram to the softphone: the service hears 513 and its transaction ends. A request the tunnel does not take (a congested
// tunnel's backlog is full, or the tunnel is gone) is answered 503 at once, as a transport error,
// in the same way.
class TunnelProxyTransaction : public ProxyClientTransaction, private TimeoutListener {
public:
    static const char* const CLASSNAME;

    TunnelProxyTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
                           RegistrationTable* registrations, bool fromTunnel);
    ~TunnelProxyTransaction() override;

    void processResponse(std::unique_ptr<sipstack::SipMessage> response) override;
    std::string toString() const override;
    [[nodiscard]] bool isFromTunnel() const { return fromTunnel; }
    // Counted in a share of the tunnel's pool for as long as the transaction lives.
    void holdShare(ShareCount::Hold hold) { share = std::move(hold); }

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
    // The proxy's own final answer in place of the service's; the transaction then ends or, a
    // call's INVITE, waits filed for the client's ACK.
    void answerInPlaceOfService(int code);
    // The request as it would go into the tunnel; null when that fits into one frame.
    std::unique_ptr<sipstack::SipMessage> tooLargeForTunnel();
    std::unique_ptr<sipstack::SipMessage> tooLargeForDatagram();
    void refuseTooLarge(std::unique_ptr<sipstack::SipMessage> formatted, const char* road);
    void failUnsent(const sipstack::SipMessage& message);

    // The most an IPv4 UDP datagram carries.
    static constexpr std::size_t MAX_UDP_DATAGRAM = 65507;
    const bool fromTunnel;
    // The service never saw the request: what follows it (an ACK, a CANCEL) stays here too.
    bool refusedTooLarge = false;
    // The tunnel did not take the request: it fails, and nothing of it is sent after.
    bool unsent = false;
    std::unique_ptr<Timer> answerTimer;
    DeferredRelease release;
    // A call moves to its next state only once the forwarding has returned: it hears the refusal
    // after that, as it would hear the service.
    std::unique_ptr<NextPass> refusal;
    ShareCount::Hold share;
};
