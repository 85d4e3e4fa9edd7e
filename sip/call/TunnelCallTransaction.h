#pragma once

#include "sip/TunnelProxyTransaction.h"
#include "sip/call/CallTransaction.h"

// What the call's transactions over the control tunnel share: the tunnel leg's forwarding, the
// call side, and a log text of their class name and the request. A request from the service
// side came through the tunnel; one from the local client goes into it.
class TunnelCallTransaction : public CallTransaction, public TunnelProxyTransaction {
public:
    TunnelCallTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
                          RegistrationTable* table, bool fromServer, Call* call, const char* className);

    void reprocess() override { processRequest(); }
    std::string toString() const override;

protected:
    [[nodiscard]] bool isFiled() const override;
    [[nodiscard]] bool isFinished() const override { return done; }
    [[nodiscard]] bool hearsItsOwnTimeout() const override { return true; }
    // 481: the dialog is gone.
    void rejectOrphan() override;

private:
    const char* const className;
};
