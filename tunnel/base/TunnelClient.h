#pragma once

#include <memory>
#include <string>

class TunnelClientImpl;
class TunnelConnectorListener;
class TunnelParam;

// One connect attempt with its layers. It starts at once; the result reaches the listener later
// (never from inside the constructor): connIsUp with the top layer, which stays the attempt's
// and is deleted with it, or connIsDown with the reason.
class TunnelClient {
public:
    TunnelClient(std::string name, TunnelConnectorListener* listener, TunnelParam* param);
    virtual ~TunnelClient();
    TunnelClient(const TunnelClient&) = delete;
    TunnelClient& operator=(const TunnelClient&) = delete;

    // Closes the connector and the connection: they report nothing more. An early failure
    // already pending (an unusable address, a connector that could not start) still comes,
    // unless the attempt is deleted first.
    void close();
    // The proxy authentication scheme the attempt used; empty when none.
    std::string getProxyAuthScheme() const;

private:
    std::unique_ptr<TunnelClientImpl> impl;
};
