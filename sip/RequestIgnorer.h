#pragma once

#include "sip/SipProxyTransaction.h"

// A transaction for requests to be dropped: it accepts every request, logs it with the reason
// and answers nothing.
class RequestIgnorer : public SipProxyTransaction {
public:
    static const char* const CLASSNAME;

    RequestIgnorer(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, std::string text);

    void validateRequest() override {}
    void processRequest() override;
    [[nodiscard]] bool isDone() const override { return true; }

protected:
    [[nodiscard]] bool isMyAddress(const std::string& /*host*/, int /*port*/) const override { return false; }

private:
    const std::string text;
};
