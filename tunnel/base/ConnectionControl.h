#pragma once

class ConnectError;

// How the layers of one connect attempt report the end of their phase to the attempt. Each
// report is the layer's last action: the attempt may delete the layer inside it.
class ConnectionControl {
public:
    virtual ~ConnectionControl() = default;
    virtual void connIsDown(ConnectError* error) = 0;
    // The proxy needs a new TCP connection; the current layer stays and gets it.
    virtual void authReconnectTcp() = 0;
    virtual void authOkInProxy(bool viaProxy) = 0;
    virtual void authErrorInProxy(ConnectError* error) = 0;
    virtual void authOkInZrv() = 0;
    virtual void authErrorInZrv(ConnectError* error) = 0;
    virtual void connectedToMediaEngine() = 0;
};
