#pragma once

#include "sip/TunnelProxyTransaction.h"

// Answers its request with a fixed status code (and a text/plain body when there is a text),
// back the way the request came, and forwards nothing.
class RequestRejector : public TunnelProxyTransaction {
public:
    static const char* const CLASSNAME;

    RequestRejector(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
                    bool fromTunnel, int code, std::string text);

    void processRequest() override;

private:
    const int code;
    const std::string text;
};
