#pragma once

#include "sip/call/CallLeg.h"
#include "sip/call/CallTransaction.h"

#include <memory>
#include <string>

// What the call's transactions for the requests of others share, on either road: the leg's
// forwarding, the call side, and a log text of their class name and the request.
template <class Forwarding>
class ForwardedCallTransaction : public CallTransaction, public CallLeg<Forwarding> {
public:
    ForwardedCallTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
                             RegistrationTable* table, bool fromServer, Call* call, const char* className);

    void reprocess() override { this->processRequest(); }
    std::string toString() const override;

protected:
    using Leg = CallLeg<Forwarding>;

    [[nodiscard]] bool isFiled() const override;
    [[nodiscard]] bool isFinished() const override { return this->done; }
    // 481: the dialog is gone.
    void rejectOrphan() override;
    [[nodiscard]] bool abandonUnanswered() override;

    // A final answer went back without the request being forwarded.
    bool answered = false;

private:
    const char* const className;
};

extern template class ForwardedCallTransaction<ProxyClientTransaction>;
extern template class ForwardedCallTransaction<TunnelProxyTransaction>;
