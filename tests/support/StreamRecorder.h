#pragma once

// Header-only on purpose: every source file in tests/support is built into every test program,
// and not all of them link the network layer.

#include "net/EncryptionMode.h"
#include "net/InetAddr.h"
#include "net/SslConnectListener.h"
#include "net/SslConnection.h"
#include "net/SslConnectionListener.h"
#include "net/SslConnector.h"
#include "net/TcpAcceptListener.h"
#include "net/TcpConnectListener.h"
#include "net/TcpConnection.h"
#include "net/TcpConnectionListener.h"
#include "net/TcpConnector.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

class Reactor;

namespace testsupport {

// The user side of stream connections, recording what it is told in the same words for TCP
// and TLS: the connect result, the input, the resumptions and the losses (with their reasons;
// a TCP loss has none and is recorded as ""). It owns every connection it receives and
// deletes what is left when it goes. A test acts inside a callback through the when*
// functions and may let a connection go there with release().
template <class Connection, class Connector, class ConnectionListener>
class StreamRecorder {
public:
    virtual ~StreamRecorder()
    {
        delete connector;
        for (Connection* c : owned_)
            delete c;
    }

    // Deletes every connection still held (a fixture's tear-down, before its reactor goes).
    void releaseAll()
    {
        while (!owned_.empty())
            release(owned_.back());
    }
    // Deletes a connection, also from inside one of its own callbacks; by default the one
    // connected last.
    void release() { release(connection); }
    void release(Connection* c)
    {
        std::erase(owned_, c);
        if (connection == c)
            connection = nullptr;
        delete c;
    }

    // The connector while it connects; null once it has been deleted (for the user after a
    // connect, by the recorder after a failure).
    Connector* connector = nullptr;
    // The connection handed over last by a connect.
    Connection* connection = nullptr;
    std::string input;
    int inputCalls = 0;
    int resumed = 0;
    int connectFailures = 0;
    std::vector<std::string> losses;
    // Every loss deletes its connection.
    bool releaseOnLoss = false;

    std::function<void(Connection*)> whenConnected;
    std::function<void(Connection*)> whenInput;
    std::function<void(Connection*)> whenLost;

protected:
    // The listener the recorder sets on the connections it is handed.
    virtual ConnectionListener* self() = 0;

    void connected(Connection* c)
    {
        connector = nullptr; // deleted for the user once the callback returns
        connection = c;
        owned_.push_back(c);
        c->setListener(self());
        c->start();
        if (whenConnected)
            whenConnected(c);
    }
    void connectFailed(Connector* c)
    {
        ++connectFailures;
        delete c;
        connector = nullptr;
    }
    void received(Connection* c, const char* data, int length)
    {
        input.append(data, static_cast<size_t>(length));
        ++inputCalls;
        if (whenInput)
            whenInput(c);
    }
    void lost(Connection* c, const std::string& reason)
    {
        losses.push_back(reason);
        if (whenLost)
            whenLost(c);
        if (releaseOnLoss)
            release(c);
    }
    void own(Connection* c) { owned_.push_back(c); }

private:
    std::vector<Connection*> owned_;
};

// TCP: connects, and also receives what an acceptor accepts (kept in `accepted`, without a
// listener or start() unless whenAccepted gives them).
class TcpRecorder : public StreamRecorder<TcpConnection, TcpConnector, TcpConnectionListener>,
                    public TcpConnectListener,
                    public TcpConnectionListener,
                    public TcpAcceptListener {
public:
    bool open(const InetAddr& to, Reactor* reactor, int sendBufferSize = 0, int timeoutSeconds = 5)
    {
        connector = new TcpConnector(this, "test", reactor);
        return connector->open(to, sendBufferSize, false, timeoutSeconds);
    }

    void onConnect(TcpConnection* c) override { connected(c); }
    void onConnectFailed(TcpConnector* c) override { connectFailed(c); }
    void onAccept(TcpConnection* c) override
    {
        accepted.push_back(c);
        own(c);
        if (whenAccepted)
            whenAccepted(c);
    }
    void onInput(TcpConnection* c, char* data, int length) override { received(c, data, length); }
    void onResumed(TcpConnection*) override { ++resumed; }
    void onConnectionLost(TcpConnection* c) override { lost(c, ""); }

    std::vector<TcpConnection*> accepted;
    std::function<void(TcpConnection*)> whenAccepted;

protected:
    TcpConnectionListener* self() override { return this; }
};

// TLS: connects; the handshake is the test's to start (from whenConnected, say).
class TlsRecorder : public StreamRecorder<SslConnection, SslConnector, SslConnectionListener>,
                    public SslConnectListener,
                    public SslConnectionListener {
public:
    // Null reactor: the process default.
    bool open(const InetAddr& to, Reactor* reactor = nullptr, EncryptionMode mode = FAST_ENCRYPTION,
              int sndBufSize = -1, int timeoutSeconds = 5)
    {
        connector = new SslConnector(this, "test", reactor);
        return connector->open(to, mode, sndBufSize, false, timeoutSeconds);
    }

    void onConnect(SslConnection* c) override { connected(c); }
    void onConnectFailed(SslConnector* c) override { connectFailed(c); }
    void onInput(SslConnection* c, char* data, int length) override { received(c, data, length); }
    void onHandshakeReady(SslConnection*) override { handshakeReady = true; }
    void onResumed(SslConnection*) override { ++resumed; }
    void onConnectionLost(SslConnection* c, std::string reason) override { lost(c, reason); }

    bool handshakeReady = false;

protected:
    SslConnectionListener* self() override { return this; }
};

} // namespace testsupport
