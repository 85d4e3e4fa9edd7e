#pragma once

#include "net/SslConnectionListener.h"
#include "tunnel/base/HandshakeStart.h"
#include "tunnel/base/TunnelConnection.h"
#include "tunnel/base/TunnelSender.h"
#include "util/StateMachine.h"

#include <memory>
#include <string>

class ConnectError;
class TunnelConnectorListener;

// A TLS connection as the bottom of a tunnel connection's layers: first in clear (a proxy
// CONNECT goes that way), encrypted once its client handshake is done. Owned by its connector
// until it is handed over through connIsUp, then by the receiver. Engine thread only. The user
// may close and delete it from inside any of its reports: each report is its last action, the
// network layer allows its connection to go inside its own callbacks, and a handshake that ends
// inside the call that started it is reported from the next pass.
class MySslConnection : public TunnelConnection, public TunnelSender, public SslConnectionListener {
public:
    MySslConnection(std::string name, std::unique_ptr<SslConnection> ssl, int localPort);
    ~MySslConnection() override;
    MySslConnection(const MySslConnection&) = delete;
    MySslConnection& operator=(const MySslConnection&) = delete;

    // The connector hands it over only once the handshake is done: it reads, shakes hands and
    // reports the end to `connectorListener`, connIsUp or connIsDown(TCP_LOST), never from
    // inside this call.
    void handshakeBeforeHandOver(TunnelConnectorListener* connectorListener);
    // The connector hands it over now, in its clear phase.
    void handOverInClearPhase();

    void setListener(TunnelConnectionListener* listener) override;
    void start() override;
    void stop() override;
    // Ends the TLS connection; sends fail afterwards.
    void close() override;
    int getLocalPort() override;
    TunnelSender* getSender() override { return this; }
    TcpConnection* getTcp() override { return nullptr; }
    SslConnection* getSsl() override { return ssl_.get(); }
    // Runs the client handshake from the clear phase; handshakeOk follows with input paused (the
    // next layer starts it), a failure arrives as connIsDown(TCP_LOST). Already done: handshakeOk
    // at once; closed: handshakeFailed at once.
    void startHandshake(HandshakeListener* listener) override;

    // Sent in clear before the handshake, where a partial write counts as refused (its rest is
    // never sent), encrypted after it. lengthBytesSet is ignored.
    bool sendToConn(const char* data, int length, bool lengthBytesSet) override;

    void onInput(SslConnection* connection, char* data, int length) override;
    void onHandshakeReady(SslConnection* connection) override;
    void onResumed(SslConnection* connection) override;
    void onConnectionLost(SslConnection* connection, std::string reason) override;

private:
    // HALTED: a refused encrypted send waits for onResumed; the network layer would end the
    // connection for a send meanwhile.
    enum Phase { CLEAR, HANDSHAKING, READY, HALTED };
    static const char* phaseName(Phase phase);

    void runHandshake();
    bool handshakeDone() const { return phase_.is(READY) || phase_.is(HALTED); }
    bool sendNow(const char* data, int length);
    void reportCongestion();
    void announceHandshakeDone();
    void reportLoss();

    std::string name_;
    std::unique_ptr<SslConnection> ssl_;
    // Set until the connection is handed over after its handshake.
    TunnelConnectorListener* connectorListener_ = nullptr;
    TunnelConnectionListener* listener_ = nullptr;
    // Kept for one handshake.
    HandshakeListener* handshakeListener_ = nullptr;
    int localPort_;
    StateMachine<Phase> phase_;
    HandshakeStart handshake_;
    // What a loss is reported as: a certificate that did not verify, or a handshake the server
    // refused for want of a common protocol version or suite, is no passing loss.
    ConnectError* lossError_;
};
