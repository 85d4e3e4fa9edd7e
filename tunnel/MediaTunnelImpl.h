#pragma once

#include "tunnel/ApplicState.h"
#include "tunnel/MediaConnectionOwner.h"
#include "tunnel/MediaTunnel.h"
#include "util/StateMachine.h"
#include "util/TimeoutListener.h"
#include "util/Timer.h"

#include <array>
#include <memory>
#include <string>

class MediaConnection;

// A media leg over one to ten media connections to the same media engine, all greeting it with
// the leg id and challenge. It starts with one connection; when that one stays congested and the
// datagrams it had to drop over a measurement interval exceed the drop-rate limit, it opens more,
// one after the other as each comes up, up to the configured number. Datagrams go round-robin
// over the usable connections; what none can take is dropped and counted, never queued, so media
// latency does not grow behind a blocked connection. The multi-connection settings are read once,
// at creation. Made and deleted by the tunnel manager only. Engine thread only.
class MediaTunnelImpl : public MediaTunnel, public TimeoutListener, public MediaConnectionOwner {
public:
    static const char* const CLASSNAME;
    static constexpr int MAX_CONNECTIONS = 10;

    MediaTunnelImpl(std::string name, MediaTunnelListener* listener, std::string host, int port, int legId,
                    int challenge, int bitRate, bool tcpNoDelay, bool guaranteedTransport,
                    bool enableCongestionControl);
    ~MediaTunnelImpl() override;
    MediaTunnelImpl(const MediaTunnelImpl&) = delete;
    MediaTunnelImpl& operator=(const MediaTunnelImpl&) = delete;

    bool isConnected() override;
    void setListener(MediaTunnelListener* listener) override;
    void start() override;
    void stop() override;
    void close() override;
    void endStream() override;
    int getLocalPort() override;
    int getRemotePort() override { return port_; }
    int getSentPackets() override { return packetsSent_; }
    int getDroppedPackets() override { return packetsDropped_; }
    int getSentBytes() override { return bytesSent_; }
    int getDroppedBytes() override { return bytesDropped_; }
    bool sendToConn(const char* data, int length, bool lengthBytesSet) override;
    void sendFramesToConn(MediaFrameRef* frames, int count) override;
    void spawnMultiTcps() override;
    int getLegId() override { return legId_; }

    // The end of a measurement interval.
    void onTimeout(const void* arg) override;

    // Reports of the connection in slot `index`.
    void connIsUp(MediaConnection* connection, int index) override;
    void connIsDown(MediaConnection* connection, int index, ConnectError* error) override;
    void connIsCongested(MediaConnection* connection, int index) override;
    void connIsReady(MediaConnection* connection, int index) override;

    // No existing connection is free of congestion (also when none exists).
    bool isCongested();
    ApplicState::Value state() const { return state_.get(); }
    int connectionCount() const { return connectionCount_; }
    // The connection in a slot, or null; for tests and diagnostics.
    MediaConnection* connectionAt(int slot) const { return slots_[slot].get(); }
    bool isMeasuring() const { return measureTimer_.isActive(); }
    double dropRateLimit() const { return dropRateLimit_; }
    int measureIntervalMillis() const { return measureIntervalMs_; }
    int multiConnections() const { return multiConnections_; }

    // multiSensitivity → the drop rate above which one more connection is opened.
    static double dropRateLimitFor(double sensitivity);

private:
    void readSettings();
    MediaConnection* getMediaConnection();
    MediaConnection* soleUsableConnection();
    void countSent(int length);
    MediaConnection* congestedStreamConnection();
    bool usable(int slot) const;
    bool someConnectionFree() const;
    bool shallSpawnMultiTcps();
    int firstFreeSlot() const;
    void openConnection(int slot, bool startWhenUp);
    void startMeasuring();
    void stopMeasuring();
    void countDropped(int length);
    std::string dropValues();
    std::string listenerText() const;
    std::string stateText() const;

    const std::string logId_;
    const std::string name_;
    MediaTunnelListener* listener_;
    const std::string host_;
    const int port_;
    const int legId_;
    const int challenge_;
    const int bitRate_;
    const bool tcpNoDelay_;
    const bool guaranteedTransport_;
    const bool enableCongestionControl_;
    std::array<std::unique_ptr<MediaConnection>, MAX_CONNECTIONS> slots_;
    int connectionCount_ = 0;
    int position_ = 0;
    StateMachine<ApplicState::Value> state_;
    bool spawnPending_ = false;
    int packetsSent_ = 0;
    int packetsSentInInterval_ = 0;
    int bytesSent_ = 0;
    int packetsDropped_ = 0;
    int packetsDroppedInInterval_ = 0;
    int bytesDropped_ = 0;
    int multiConnections_ = 3;
    Timer measureTimer_;
    int measureIntervalMs_ = 3000;
    double dropRateLimit_ = 0.001;
    bool enableMultiImmediately_ = false;
};
