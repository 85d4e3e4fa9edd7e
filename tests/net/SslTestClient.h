#pragma once

#include "net/InetAddr.h"
#include "net/SslConnectListener.h"
#include "net/SslConnection.h"
#include "net/SslConnectionListener.h"
#include "net/SslConnector.h"

#include <functional>
#include <string>
#include <vector>

namespace nettest {

// The user side of one TLS client connection, recording what it is told. It owns the
// connection it receives and deletes it when it goes (or when a test says so).
class SslTestClient : public SslConnectListener, public SslConnectionListener {
public:
    ~SslTestClient() override
    {
        delete connector;
        delete connection;
    }

    bool open(const InetAddr& address, EncryptionMode mode = FAST_ENCRYPTION, int sndBufSize = -1,
              int timeoutSeconds = 5)
    {
        connector = new SslConnector(this, "test", nullptr);
        return connector->open(address, mode, sndBufSize, false, timeoutSeconds);
    }

    void onConnect(SslConnection* c) override
    {
        connector = nullptr; // it deletes itself once this returns
        connection = c;
        connection->setListener(this);
        connection->start();
        if (whenConnected)
            whenConnected(c);
    }
    void onConnectFailed(SslConnector* c) override
    {
        ++connectFailures;
        delete c;
        connector = nullptr;
    }
    void onInput(SslConnection* c, char* data, int length) override
    {
        input.append(data, static_cast<size_t>(length));
        ++inputCalls;
        if (whenInput)
            whenInput(c);
    }
    void onHandshakeReady(SslConnection*) override
    {
        handshakeReady = true;
        inputAtHandshake = input.size();
    }
    void onResumed(SslConnection*) override { ++resumed; }
    void onConnectionLost(SslConnection* c, std::string reason) override
    {
        losses.push_back(reason);
        if (deleteOnLoss) {
            delete c;
            connection = nullptr;
        }
    }

    // Deletes the connection from inside the current callback.
    void release()
    {
        delete connection;
        connection = nullptr;
    }

    SslConnector* connector = nullptr;
    SslConnection* connection = nullptr;
    std::function<void(SslConnection*)> whenConnected;
    std::function<void(SslConnection*)> whenInput;
    bool deleteOnLoss = false;

    int connectFailures = 0;
    bool handshakeReady = false;
    size_t inputAtHandshake = 0;
    std::string input;
    int inputCalls = 0;
    int resumed = 0;
    std::vector<std::string> losses;
};

} // namespace nettest
