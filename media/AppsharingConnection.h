#pragma once

#include "net/InetAddr.h"
#include "net/TcpConnectionListener.h"
#include "tunnel/JoinLegHandler.h"
#include "tunnel/MediaTunnelListener.h"
#include "tunnel/ReleaseLegHandler.h"
#include "tunnel/ReserveLegHandler.h"
#include "util/StateMachine.h"
#include "util/StunClock.h"
#include "util/TimeoutListener.h"

#include <cstdint>
#include <memory>
#include <string>

class AppsharingConnectionOwner;
class AppsharingTcpConnectAdapter;
class CallEndReason;
class MediaSessionOwner;
class MediaTunnel;
class MediaTunnelProvider;
class Reactor;
class Registration;
class TcpConnection;
class TcpConnector;

// One TCP stream of application sharing between the softphone's endpoint on this machine and the
// other party, carried unchanged over a stream leg of its own: it reserves the leg under its
// name, opens the leg's media tunnel, joins the leg, and relays bytes both ways once the join,
// the tunnel and the local connection are all there. Either accepted by the session's listener,
// or requested by the peer (then it connects to the softphone's endpoint itself). Back-pressure
// passes through: a congested tunnel stops the reading of the local side, a local side that
// keeps a remainder stops the tunnel's delivery. A tunnel that ends while the softphone has not
// taken all its bytes yet closes the connection once they are flushed. A softphone that ends its
// stream ends it towards the media engine too: the tunnel sends what it still holds and
// half-closes, and the leg goes once the media engine has closed in turn (it has read every byte
// then), or after LINGER_MS when it does not. Every failure closes it with a reason reported to
// its owner; a close releases the leg. Engine thread only.
class AppsharingConnection : public MediaTunnelListener,
                             public ReserveLegHandler,
                             public JoinLegHandler,
                             public ReleaseLegHandler,
                             public TcpConnectionListener,
                             public TimeoutListener {
public:
    static const char* const CLASSNAME;
    // kbit/s: sizes the tunnel's send buffer.
    static constexpr int TUNNEL_BIT_RATE = 50;
    static constexpr int CONNECT_SECONDS = 10;
    // Longest wait for the media engine's close after the stream's end.
    static constexpr int LINGER_MS = 5000;

    enum State { IDLE, RESERVING, RESERVED, JOINING, JOINED };
    static const char* stateName(State state);

    // What every connection of a session shares.
    struct Context {
        MediaSessionOwner* owner;
        AppsharingConnectionOwner* session;
        Registration* registration;
        MediaTunnelProvider& tunnels;
        Reactor* reactor;
        // The linger's clock; null: the reactor's.
        StunClock* clock = nullptr;
    };

    // Accepted: takes the connection, which delivers nothing before the relay starts.
    AppsharingConnection(const Context& context, std::string name, TcpConnection* accepted);
    // Requested by the peer: connects to `peer` on open().
    AppsharingConnection(const Context& context, std::string name, const InetAddr& peer);
    ~AppsharingConnection() override;
    AppsharingConnection(const AppsharingConnection&) = delete;
    AppsharingConnection& operator=(const AppsharingConnection&) = delete;

    // Starts the connect (peer-requested) and the reservation. May close at once, reporting to
    // the owner before it returns.
    void open();
    const std::string& getConnectionName() const { return name_; }
    // The session's close follows.
    void prepareClose() {}
    // Ends the relay, releases what it holds and the leg, and reports to the owner. Once only.
    void closeAll(CallEndReason* reason);
    bool isJoined() const { return state_.is(JOINED); }
    bool isClosed() const { return closed_; }
    bool isRelaying() const { return relaying_; }
    // The softphone's stream ended; the leg waits for the media engine's close.
    bool isEnding() const { return endingReason_ != nullptr; }
    // The reservation was asked for and not answered yet.
    bool awaitsReservation() const { return reservationPending_; }
    State state() const { return state_.get(); }
    void sendToTunnel(const char* data, int length);

    // From the connect adapter.
    void connected(TcpConnection* connection);
    void connectFailed();

    // MediaTunnelListener
    void connIsUp() override;
    void connIsDown(ConnectError* error) override;
    void connIsCongested() override;
    void connIsReady() override;
    void receiveFromConn(char* data, int length) override;

    // The registration's answers.
    void reserveLegFailed(std::string error) override;
    void reserveLegOk(std::string meHostName, std::string meHostAddress, int tcpPort, int udpPort, int legId,
                      int challenge) override;
    void joinLegFailed(std::string error) override;
    void joinLegOk() override;
    void releaseLegFailed(std::string error) override;
    void releaseLegOk() override;

    // TcpConnectionListener
    void onInput(TcpConnection* connection, char* data, int length) override;
    void onResumed(TcpConnection* connection) override;
    void onConnectionLost(TcpConnection* connection) override;

    // The linger ran out.
    void onTimeout(const void* arg) override;

private:
    AppsharingConnection(const Context& context, std::string name);
    void doReserve();
    [[nodiscard]] bool openMedia();
    void doJoin();
    void startProxying();
    void logWhyNotProxying() const;
    void releaseLeg();
    void dropMediaTunnel();
    void endStream(CallEndReason* reason);

    MediaSessionOwner* owner_;
    AppsharingConnectionOwner* session_;
    Registration* registration_;
    MediaTunnelProvider& tunnels_;
    Reactor* reactor_;
    // Kept: the call may be gone when a late answer makes the leg go back.
    const std::string callId_;
    const std::string name_;
    InetAddr peer_;
    std::unique_ptr<AppsharingTcpConnectAdapter> adapter_;
    std::unique_ptr<TcpConnector> connector_;
    std::unique_ptr<TcpConnection> local_;
    MediaTunnel* mediaTunnel_ = nullptr;
    StateMachine<State> state_;
    bool tunnelEstablished_ = false;
    bool mediaTunnelIsUp_ = false;
    bool tunnelCongested_ = false;
    bool relaying_ = false;
    bool closed_ = false;
    bool reservationPending_ = false;
    // The softphone holds bytes it has not taken yet.
    bool localBacklogged_ = false;
    // The tunnel ended while the softphone still held bytes: the close waits for their flush.
    CallEndReason* closeWhenFlushed_ = nullptr;
    // The softphone's stream ended: the close, with this reason, waits for the media engine.
    CallEndReason* endingReason_ = nullptr;
    std::unique_ptr<StunClock> ownClock_;
    StunClock& clock_;
    std::unique_ptr<StunClock::Wait> linger_;
    uint32_t clientBytes_ = 0;
    // The leg from the reservation.
    std::string meHostName_;
    std::string meHostAddress_;
    int tcpPort_ = 0;
    int legId_ = 0;
    int challenge_ = 0;
};
