#pragma once

// A raw tunnel connection without a socket, for the layers of a connect attempt: it records
// what a layer writes and does to it and lets a test hand it input, losses and handshake
// outcomes. Beside it, recorders of what a layer reports to its attempt (ConnectionControl)
// and to its user (TunnelConnectionListener). Each recorder may act inside a report through
// its `then` hook (delete the reporting layer, say).

#include "sdk/core/ConnectError.h"
#include "tunnel/base/ConnectionControl.h"
#include "tunnel/base/HandshakeListener.h"
#include "tunnel/base/TunnelConnection.h"
#include "tunnel/base/TunnelConnectionListener.h"
#include "tunnel/base/TunnelSender.h"

#include <functional>
#include <string>
#include <vector>

namespace tunneltest {

class FakeTunnelConnection : public TunnelConnection, public TunnelSender {
public:
    enum class Handshake { OK_AT_ONCE, FAIL_AT_ONCE, LATER };

    void setListener(TunnelConnectionListener* l) override { listener = l; }
    void start() override
    {
        ++starts;
        reading = true;
    }
    void stop() override
    {
        ++stops;
        reading = false;
    }
    void close() override
    {
        closed = true;
        listener = nullptr;
    }
    int getLocalPort() override { return 4711; }
    TunnelSender* getSender() override { return this; }
    TcpConnection* getTcp() override { return nullptr; }
    SslConnection* getSsl() override { return nullptr; }
    void startHandshake(HandshakeListener* h) override
    {
        ++handshakes;
        if (handshake == Handshake::OK_AT_ONCE)
            h->handshakeOk();
        else if (handshake == Handshake::FAIL_AT_ONCE)
            h->handshakeFailed();
        else
            pendingHandshake = h;
    }

    bool sendToConn(const char* data, int length, bool) override
    {
        if (!acceptSends) {
            if (listener != nullptr)
                listener->connIsCongested();
            return false;
        }
        sends.emplace_back(data, static_cast<size_t>(length));
        return true;
    }

    // Input as the network layer hands it over.
    void deliver(std::string bytes) { listener->receiveFromConn(bytes.data(), static_cast<int>(bytes.size())); }
    void lose() { listener->connIsDown(ConnectError::TCP_LOST); }
    std::string written() const
    {
        std::string all;
        for (const std::string& s : sends)
            all += s;
        return all;
    }

    TunnelConnectionListener* listener = nullptr;
    std::vector<std::string> sends;
    bool acceptSends = true;
    Handshake handshake = Handshake::OK_AT_ONCE;
    HandshakeListener* pendingHandshake = nullptr;
    int starts = 0;
    int stops = 0;
    int handshakes = 0;
    bool reading = false;
    bool closed = false;
};

// What a layer tells its attempt, in words: "connIsDown TCP_LOST", "authOkInProxy true", …
class RecordingControl : public ConnectionControl {
public:
    void connIsDown(ConnectError* e) override { record("connIsDown " + e->name); }
    void authReconnectTcp() override { record("authReconnectTcp"); }
    void authOkInProxy(bool viaProxy) override
    {
        record(std::string("authOkInProxy ") + (viaProxy ? "true" : "false"));
    }
    void authErrorInProxy(ConnectError* e) override { record("authErrorInProxy " + e->name); }
    void authOkInZrv() override { record("authOkInZrv"); }
    void authErrorInZrv(ConnectError* e) override { record("authErrorInZrv " + e->name); }
    void connectedToMediaEngine() override { record("connectedToMediaEngine"); }

    std::vector<std::string> reports;
    std::function<void()> then;

private:
    void record(std::string report)
    {
        reports.push_back(std::move(report));
        if (then)
            then();
    }
};

// What a layer tells its user once handed over.
class RecordingListener : public TunnelConnectionListener {
public:
    void connIsDown(ConnectError* e) override { downs.push_back(e->name); }
    void connIsCongested() override { ++congested; }
    void connIsReady() override { ++ready; }
    void receiveFromConn(char* data, int length) override { frames.emplace_back(data, static_cast<size_t>(length)); }

    std::vector<std::string> frames;
    std::vector<std::string> downs;
    int congested = 0;
    int ready = 0;
};

} // namespace tunneltest
