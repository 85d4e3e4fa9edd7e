#pragma once

#include "stun/StunResultListener.h"
#include "util/NextPass.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class ControlTunnel;
class ControlTunnelImpl;
class ControlTunnelInfo;
class ControlTunnelIsUp;
class ControlTunnelListener;
class ExternalConnection;
class ExternalConnectionListener;
class MediaTunnel;
class MediaTunnelListener;
class SimpleMap;
class TunnelConfigListener;
class TunnelRequestFailedCb;

// The engine's keeper of everything tunnelled: opens the one control tunnel on demand for its
// listeners, closes it when the last one leaves or when UDP turns out to work, and reconnects it
// when a tunnel setting changes; keeps the tables of media tunnels, registrations and external
// connections. Made, started, stopped and deleted by the engine's top object;
// reached through Subsystems::getTunnelMgr(). Engine thread only.
class TunnelMgr : public StunResultListener {
public:
    TunnelMgr();
    ~TunnelMgr() override;
    TunnelMgr(const TunnelMgr&) = delete;
    TunnelMgr& operator=(const TunnelMgr&) = delete;

    void start();
    void stop();

    // Adds the listener (again, when it is there already) and opens the tunnel for the first
    // one. A listener that arrives while the tunnel is up hears tunnelIsUp 5 ms later, from the
    // reactor. Null for a null listener.
    ControlTunnel* getControlTunnel(ControlTunnelListener* listener);
    // Removes one entry of the listener; the last one to leave closes the tunnel.
    void removeTunnelListener(ControlTunnelListener* listener);
    std::vector<ControlTunnelListener*> getTunnelListeners() const;
    // Null without a control tunnel.
    ControlTunnelInfo* getTunnelInfo();
    void reconnectControlTunnel();
    // Closes the tunnel when nobody listens.
    void disableControlTunnel();

    void stunResultObtained(UdpNatType type) override;

    // User id → RegistrationImpl; each registration files and removes itself.
    SimpleMap* getRegistrationTable() { return registrations_.get(); }
    // Registrations are numbered in the order they are made, from 0.
    int nextRegistrationNumber() { return nextRegistrationNumber_++; }
    // Failure notices of requests that could not be sent; they outlive their registration.
    TunnelRequestFailedCb& getRequestFailedCb() { return *requestFailed_; }

    // Media tunnels, filed by leg id. A leg id filed already: the earlier tunnel is closed (its
    // owner still releases it) and the new one takes the entry. The caller starts the tunnel.
    MediaTunnel* createMediaTunnel(std::string name, MediaTunnelListener* listener, std::string host, int port,
                                   int legId, int challenge, int bitRate, bool guaranteedTransport,
                                   bool enableCongestionControl);
    // Closes and deletes the tunnel and nulls the pointer; unfiles it only when it is the one
    // filed under its leg id. A negative leg id leaves tunnel and pointer untouched. Safe inside
    // the tunnel's own reports: the deletion waits for the reactor's next pass.
    void releaseMediaTunnel(MediaTunnel*& tunnel);
    // Null when the leg has no tunnel.
    MediaTunnel* getMediaTunnel(int legId);
    // Unfiles without deleting.
    void removeMediaTunnel(int legId);

    // Tunnelled when a control tunnel exists, else direct; null when the create request cannot
    // be sent. The caller owns the connection; stop() closes and unfiles those still filed and
    // leaves them to their owners.
    ExternalConnection* createConnection(std::string host, int port, ExternalConnectionListener* listener);
    // Connection id → ExternalConnectionImpl; each tunnelled connection files and removes itself.
    SimpleMap* getExternalConnections() { return externalConnections_.get(); }
    // Whether `tunnel` is this manager's control tunnel still.
    bool hasControlTunnel(const ControlTunnelImpl* tunnel) const
    {
        return tunnel != nullptr && tunnel == controlTunnel_.get();
    }

    static const char* const CLASSNAME;
    // The banner around the tunnel's lines that matter most when reading a log.
    static const std::string VD_TNL_MGR_LINE;

private:
    void notifyLater(ControlTunnelListener* listener);
    void cancelNotice(ControlTunnelListener* listener);
    void cancelNotices();
    // Closed at once; deleted on the next pass, since a call of the tunnel's own may be on the
    // stack (a listener leaving inside tunnelIsUp, a frame that disables the client).
    void dropControlTunnel();
    void sweep();
    void closeRegistrations();
    void closeMediaTunnels();
    void closeExternalConnections();

    std::unique_ptr<ControlTunnelImpl> controlTunnel_;
    std::unique_ptr<TunnelConfigListener> configListener_;
    std::vector<ControlTunnelListener*> listeners_;
    // The pending "tunnel is up" notices, and those done or cancelled, deleted on the next pass.
    std::vector<std::unique_ptr<ControlTunnelIsUp>> notices_;
    std::vector<std::unique_ptr<ControlTunnelIsUp>> retiredNotices_;
    std::vector<std::unique_ptr<ControlTunnelImpl>> retiredTunnels_;
    NextPass sweep_;
    std::unique_ptr<SimpleMap> registrations_;
    int nextRegistrationNumber_ = 0;
    std::unique_ptr<TunnelRequestFailedCb> requestFailed_;
    // Media tunnels: filed ones are owned by their users; released ones wait here for the sweep.
    std::map<int, MediaTunnel*> mediaTunnels_;
    std::vector<std::unique_ptr<MediaTunnel>> retiredMediaTunnels_;
    std::unique_ptr<SimpleMap> externalConnections_;
};
