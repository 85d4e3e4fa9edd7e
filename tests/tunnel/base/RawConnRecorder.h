#pragma once

// Header-only: both the unit and the peer tests of the raw tunnel connections use it.

#include "tunnel/base/HandshakeListener.h"
#include "tunnel/base/NetConnector.h"
#include "tunnel/base/TunnelConnection.h"
#include "tunnel/base/TunnelConnectionListener.h"
#include "tunnel/base/TunnelConnectorListener.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class ConnectError;

namespace tunneltest {

// The user of a connector and of the raw connection it hands over, recording what it is told
// in order. It owns the connector and the connection (connIsUp makes it the listener); a test
// acts inside a report through the when* hooks and may let either go there.
class RawConnRecorder : public TunnelConnectorListener, public TunnelConnectionListener, public HandshakeListener {
public:
    ~RawConnRecorder() override
    {
        if (connection)
            connection->close();
    }

    bool connect(std::unique_ptr<NetConnector> made, int port, const std::string& host = "127.0.0.1",
                 int sendBufferSize = -1)
    {
        connector = std::move(made);
        return connector->connect(this, host, port, sendBufferSize, false, 2, FAST_ENCRYPTION);
    }

    // Closes and deletes the connection, also from inside one of its reports.
    void dropConnection()
    {
        connection->close();
        connection.reset();
    }

    void connIsUp(TunnelConnection* up) override
    {
        events.push_back("up");
        connection.reset(up);
        up->setListener(this);
        if (whenUp)
            whenUp();
    }
    // From the connector before a hand-over, from the connection after it.
    void connIsDown(ConnectError* error) override
    {
        events.push_back("down");
        errors.push_back(error);
        if (whenDown)
            whenDown();
    }
    void connIsCongested() override { events.push_back("congested"); }
    void connIsReady() override { events.push_back("ready"); }
    void receiveFromConn(char* data, int length) override
    {
        input.append(data, static_cast<size_t>(length));
        if (whenInput)
            whenInput();
    }
    void handshakeOk() override { events.push_back("handshakeOk"); }
    void handshakeFailed() override { events.push_back("handshakeFailed"); }

    int count(const std::string& event) const
    {
        int n = 0;
        for (const std::string& e : events)
            n += e == event ? 1 : 0;
        return n;
    }

    std::unique_ptr<NetConnector> connector;
    std::unique_ptr<TunnelConnection> connection;
    std::vector<std::string> events;
    std::vector<ConnectError*> errors;
    std::string input;
    std::function<void()> whenUp;
    std::function<void()> whenDown;
    std::function<void()> whenInput;
};

} // namespace tunneltest
