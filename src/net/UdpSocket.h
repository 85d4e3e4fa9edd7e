#pragma once

#include "net/InetAddr.h"

#include <string>

class Reactor;
class UdpListener;
class UdpSocketImplementation;

// The engine's non-blocking UDP socket on a reactor, and the interface every kind of datagram
// socket implements. All callbacks run on the reactor's thread; sendTo to an address may also
// be called from other threads. A listener may destroy its socket inside any callback.
class UdpSocket {
public:
    // On the process-default reactor, no listener, no receive buffer.
    UdpSocket();
    // Own 2000-byte receive buffer. Null reactor: the process default. localPort 0: any port.
    UdpSocket(UdpListener* listener, int localPort, std::string debugId = "", Reactor* reactor = nullptr,
              bool unused = false);
    // The caller's receive buffer; the socket never frees it.
    UdpSocket(UdpListener* listener, char* buffer, unsigned long size, int localPort, std::string debugId = "",
              Reactor* reactor = nullptr, bool unused = false);
    virtual ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Binds the local address and starts receiving; tos asks for low-delay marking.
    virtual bool open(bool tos);
    virtual void close();
    virtual bool isOpen();
    virtual void setReceiveBuffer(char* buffer, unsigned long size);
    virtual void setListener(UdpListener* listener);
    // One datagram to the remote address.
    virtual bool send(const char* data, int length);
    virtual bool sendTo(const char* data, int length, const InetAddr& to);
    // The host is resolved for every call (blocking).
    virtual bool sendTo(const char* data, int length, const char* host, int port);
    virtual int setLocalAddr(InetAddr address);
    virtual int setRemoteAddrPort(InetAddr address);
    virtual int setRemoteAddrPort(const char* host, int port);
    virtual void setDebugId(const std::string& id);
    virtual InetAddr getLocalAddr();
    virtual InetAddr getRemoteAddr();

    // Moves the socket to another reactor between dispatch passes, keeping its interest.
    bool set_reactor(Reactor* reactor);
    // Pause and resume reception of an open socket.
    bool stop();
    bool start();

    UdpSocketImplementation* implementation() const { return impl_; }

private:
    // Owned; outlives the facade only until the reactor's dispatch pass ends.
    UdpSocketImplementation* impl_;
};
