#pragma once

#include "tunnel/Registration.h"
#include "tunnel/ResponseHandler.h"
#include "tunnel/ResponseTable.h"
#include "util/DeferredRelease.h"
#include "util/TimeoutListener.h"
#include "util/Timer.h"

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

class ControlTunnelImpl;
class MsgType;
class TunnelMgr;
class TunnelMsg;

// A user's registration on the tunnel server, made by the control tunnel and filed in the
// tunnel manager's registration table under the user id while it exists. It deletes itself on
// close(); while one of its own calls is telling a handler (which may close it), the deletion
// waits until that call returns. Engine thread only.
class RegistrationImpl : public Registration, private TimeoutListener {
public:
    RegistrationImpl(int number, ControlTunnelImpl* tunnel, std::string user);
    RegistrationImpl(const RegistrationImpl&) = delete;
    RegistrationImpl& operator=(const RegistrationImpl&) = delete;

    void close() override;
    bool registerUser(RegisterUserHandler* handler, std::string clientType) override;
    bool unregisterUser(UnregisterUserHandler* handler) override;
    bool connectUsers(ConnectUsersHandler* handler, std::string remoteUser, std::string callId) override;
    bool disconnectUsers(DisconnectUsersHandler* handler, std::string remoteUser, std::string callId,
                         bool mediaOnSameLan, CallEndReason* reason) override;
    bool reserveLeg(ReserveLegHandler* handler, std::string remoteUser, MediaTransportType* transport,
                    bool reservePortPair, bool enableMultiMode, std::string callId, std::string mediaName) override;
    bool joinLeg(JoinLegHandler* handler, std::string remoteUser, std::string callInitiator, std::string mediaName,
                 int legId, std::string callId) override;
    bool releaseLeg(ReleaseLegHandler* handler, std::string callId, int legId) override;
    bool regResListener(RegResListenerHandler* handler, std::string callId, std::string remoteUser) override;
    bool unregResListener(UnregResListenerHandler* handler, std::string callId, std::string remoteUser) override;

    // A message from the server for this user.
    void receive(TunnelMsg* msg);
    // Every pending request fails, oldest first.
    void tunnelIsDown();
    // The control tunnel is being deleted: requests fail from now on as without a tunnel.
    void tunnelGone(ControlTunnelImpl* tunnel);
    // Drops the request without telling its handler.
    void cancel(int msgNo);

    int getNumber() const { return number_; }
    const std::string& getUser() const { return user_; }
    int pendingRequests() const { return pending_.size(); }
    // How long a request waits for its answer (5 s).
    void setRequestTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

private:
    ~RegistrationImpl() override;

    struct Field {
        const char* label;
        std::string value;
    };
    bool request(ResponseHandler* handler, MsgType* type, bool awaitAnswer, const std::vector<Field>& fields);
    bool send(ResponseHandler* handler, MsgType* type, int msgNo, bool awaitAnswer, const std::string& payload);
    void notifyFailedLater(ResponseHandler* handler, const char* error);
    void failPendingLater();
    bool leaveTable(TunnelMgr& manager);
    void complete(TunnelMsg* msg, std::unique_ptr<ResponseEntry> entry);
    void completeConnectUsers(TunnelMsg* msg, ConnectUsersHandler* handler);
    void completeReserveLeg(TunnelMsg* msg, ReserveLegHandler* handler);
    void completeRegResListener(TunnelMsg* msg, RegResListenerHandler* handler);
    void legReserved(TunnelMsg* msg);
    void requestTimeout(int msgNo);
    void armTimeout();
    void onTimeout(const void* arg) override;
    std::string received(TunnelMsg* msg, const std::string& extra) const;

    const std::string CLASSNAME;
    const int number_;
    const std::string user_;
    ControlTunnelImpl* tunnel_;
    ResponseTable pending_;
    std::chrono::milliseconds timeout_{5000};
    bool unregistered_ = false;
    // Call id "-" remote user → the listener of that call's leg-reserved notices.
    std::map<std::string, ResponseHandler::Handle> reservationListeners_;
    bool closed_ = false;
    bool processingTunnelDown_ = false;
    // One timer for the oldest pending request: all wait equally long, so they expire in order.
    Timer timeoutTimer_{nullptr, this};
    DeferredRelease release_;
};
