#pragma once

#include "media/AppsharingConnectionOwner.h"
#include "media/MediaSession.h"
#include "net/InetAddr.h"
#include "net/TcpAcceptListener.h"
#include "tunnel/RegResListenerHandler.h"
#include "util/NextPass.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class AppsharingConnection;
class MediaSessionOwner;
class MediaTunnelProvider;
class Reactor;
class Registration;
class TcpAcceptor;
class Terminator;

// The application-sharing stream of a tunnelled call ("application/rtp"): its streams are TCP
// connections, each carried by an AppsharingConnection over a stream leg of its own. The session
// listens on a local port that the call writes into the SDP (each accepted connection is a
// stream), and registers a reservation listener for the call on the tunnel server (each leg the
// other side reserves is a stream too, connected to the softphone's endpoint from its SDP). It
// reports the stream reserved once the listener is registered, connected when the first stream
// relays and disconnected when the last one closes; a listener that cannot open or register
// fails it, and a failed session ends itself as close() would. It deletes itself on a later pass,
// once no closed stream waits for its reservation's answer. Engine thread only.
class AppsharingSession : public MediaSession,
                          public TcpAcceptListener,
                          public RegResListenerHandler,
                          public AppsharingConnectionOwner {
public:
    static const char* const CLASSNAME;
    static const std::string apprtpTransport;
    static constexpr int LISTEN_BACKLOG = 20;
    // Longest stream name taken from the other side.
    static constexpr size_t MAX_STREAM_NAME = 64;
    // The port answered while nothing listens and none is configured.
    static constexpr unsigned DEFAULT_PORT = 1503;

    // Read from the configuration once, by the factory.
    struct Settings {
        // Port 0: one the system chooses.
        InetAddr listenAddress;
    };
    // Loopback when the softphone is local (only local SIP is accepted), else an address of this
    // host chosen as a relay towards the softphone chooses its (SoftphoneMediaAddress), but never
    // the configured media address, which need not be this host's: the configured local address,
    // else the one the softphone's SIP arrived on, else the host's own, else loopback (never
    // 0.0.0.0). The configured port, or 0 when none (or none that is a port) is configured.
    static InetAddr listenAddressFor(int configuredPort, bool onlyLocalSip, const std::string& localAddress,
                                     const std::string& sipArrival, const std::string& hostAddress);

    // The provider must outlive the session. Null reactor: the process default.
    AppsharingSession(Registration* registration, MediaSessionOwner* owner, std::string mediaName, Settings settings,
                      MediaTunnelProvider& tunnels, Reactor* reactor = nullptr);
    ~AppsharingSession() override;
    AppsharingSession(const AppsharingSession&) = delete;
    AppsharingSession& operator=(const AppsharingSession&) = delete;

    // MediaSession
    bool isReserved() override;
    const std::string& getMediaName() const override { return mediaName_; }
    bool hadMediaBothWays() override { return mediaConnected_; }
    void cancelModifications() override;
    void init() override;
    void prepareClose() override;
    void setPeerAddress(const std::string& address, unsigned mediaPort, unsigned controlPort) override;
    [[nodiscard]] bool modify(const std::string& sdp) override;
    bool isActive() override;
    void close(CallEndReason* reason) override;
    CallEndReason* getFailReason() override;
    void ack() override;
    // The listening port; while nothing listens, the configured one, else DEFAULT_PORT.
    unsigned getLocalMediaPort() override;
    std::string getLocalMediaAddress() override { return localMediaAddress_; }
    int getTransportMethod() override { return 0; }
    std::string getTransport() override { return apprtpTransport; }
    void accepted() override;
    std::vector<AlternateMediaAddress> getAlternates() override { return {}; }
    void setPeersAlternates(const std::vector<AlternateMediaAddress>&) override {}
    std::string getMediaTransportMethod() override { return "Tunneled"; }

    bool isRejected();

    // TcpAcceptListener
    void onAccept(TcpConnection* connection) override;

    // RegResListenerHandler
    void regResListenerFailed(std::string error) override;
    void regResListenerOk() override;
    void legIsReserved(std::string remoteUser, std::string mediaName) override;

    // AppsharingConnectionOwner
    void connectionOpened(AppsharingConnection* connection) override;
    void connectionClosed(AppsharingConnection* connection, CallEndReason* reason) override;
    void connectionSettled(AppsharingConnection* connection) override;

    // The streams filed now, by name.
    std::vector<std::string> connectionNames() const;
    // Closed ones not freed yet.
    size_t closedConnectionCount() const { return closedConnections_.size(); }
    AppsharingConnection* connection(const std::string& name) const;
    // Not empty, not too long, no control characters.
    static bool isSafeStreamName(const std::string& name);
    // A stream of this session's medium: its name, or its name and "-" and more.
    bool isOwnStreamName(const std::string& name) const;

private:
    [[nodiscard]] bool listen();
    void fail(CallEndReason* reason);
    void shutDown(CallEndReason* reason);
    std::string nextConnectionName();
    void file(std::unique_ptr<AppsharingConnection> connection);
    void freeClosed();

    Registration* registration_;
    MediaSessionOwner* owner_;
    InetAddr peer_;
    std::map<std::string, std::unique_ptr<AppsharingConnection>> connections_;
    bool mediaConnected_ = false;
    bool reserved_ = false;
    bool rejected_ = false;
    bool closed_ = false;
    const std::string mediaName_;
    int connectionCounter_ = 0;
    std::unique_ptr<TcpAcceptor> acceptor_;
    std::string localMediaAddress_;
    const Settings settings_;
    MediaTunnelProvider& tunnels_;
    Reactor* reactor_;
    // Closed streams wait here for the next pass (their own calls may still be on the stack), and
    // those awaiting a reservation for its answer; all go with the session.
    std::vector<std::unique_ptr<AppsharingConnection>> closedConnections_;
    NextPass freeClosed_;
    std::unique_ptr<Terminator> terminator_;
};
