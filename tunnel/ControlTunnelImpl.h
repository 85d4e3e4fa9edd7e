#pragma once

#include "sdk/core/Event.h"
#include "tunnel/ControlTunnel.h"
#include "tunnel/KeepAliveListener.h"
#include "tunnel/TunnelState.h"
#include "tunnel/base/TunnelConnectionListener.h"
#include "tunnel/base/TunnelConnectorListener.h"
#include "util/NextPass.h"
#include "util/StateMachine.h"
#include "util/TimeoutListener.h"
#include "util/Timer.h"

#include <memory>
#include <string>
#include <vector>

class ConnectError;
class ControlTunnelInfoImpl;
class KeepAliveHandler;
class TunnelHandler;
class TunnelMsg;
class TunnelMsgReceiver;

// The engine's one control tunnel. Its handler makes and remakes the connection; once a
// connection is up the tunnel asks for the client configuration, whose answer makes it
// CONNECTED: keep-alive, status event 30, listeners told. Until then it sends nothing but that
// request. A request left unanswered for one keep-alive interval, or answered with a failure,
// ends the connection; the handler then retries with its own back-off.
//
// Made, closed and deleted by the tunnel manager, which never deletes it inside one of its own
// calls. A handler the tunnel drops inside the handler's own report is deleted on the next
// pass. Engine thread only.
class ControlTunnelImpl : public ControlTunnel,
                          public TunnelConnectorListener,
                          public TunnelConnectionListener,
                          public KeepAliveListener,
                          private TimeoutListener {
public:
    ControlTunnelImpl();
    ~ControlTunnelImpl() override;
    ControlTunnelImpl(const ControlTunnelImpl&) = delete;
    ControlTunnelImpl& operator=(const ControlTunnelImpl&) = delete;

    void open();
    bool isConnected() override;
    void setSipListener(SipListener* listener) override;
    void setSipListenerBinary(SipListenerBinary* listener) override;
    bool sendSipMsg(std::string callId, std::string text) override;
    bool sendSipMsg(char* bytes, int length) override;
    Backlog getBacklog() override;
    ControlTunnelInfo* getTunnelInfo() override;
    Registration* createRegistration(std::string localUser) override;
    void removeListener(ControlTunnelListener* listener) override;
    void close();
    void reconnect();

    void keepAliveMissing() override;
    // Refused (false, logged) unless CONNECTED; GET_CLIENT_CONFIG goes out once a connection is up.
    bool send(MsgType* type, int msgNo, std::string payload) override;
    bool send(MsgType* type, int msgNo, const char* payload, int length);

    void connIsUp(TunnelConnection* connection) override;
    void connIsDown(ConnectError* error) override;
    void connIsCongested() override;
    void connIsReady() override;
    void receiveFromConn(char* frame, int length) override;

    void notifyListeners(bool up, ConnectError* error);
    // Through the engine's event manager; sub-state and text from the error.
    void raiseStatusEvent(Event::EventState state, ConnectError* error);
    // The status the tunnel shows: 30 only while connected.
    Event::EventState connectStatus() const;

    void handleMsg(TunnelMsg* msg);
    void sendGetClientConfig();

    TunnelState::Value getState() const { return state_.get(); }

    static void disable();
    static const char* const CLASSNAME;

private:
    static const char* stateName(TunnelState::Value state) { return TunnelState::name(state); }
    // The first characters of a SIP message, printable, for the log.
    static std::string printableHead(const std::string& text);
    static constexpr size_t SIP_HEAD_LENGTH = 120;
    void startHandler();
    void retireHandler();
    void stopKeepAlive();
    void retireKeepAlive();
    void dropRetired();
    bool ignoredWhileClosing(const char* method) const;
    bool maySend(bool configRequest, const std::string& payload);
    bool sendFrame(MsgType* type, int msgNo, const std::string& payload, bool configRequest);
    // The client-configuration exchange and the pending reconnect.
    void armWatch();
    void onTimeout(const void* arg) override;
    void endConnection(ConnectError* error);
    void notifyRegistrations();
    void forgetRegistrations();
    void applyClientConfig(TunnelMsg* msg);
    void applyServerAddresses(const std::string& addresses);
    void applyMultiSettings(TunnelMsg* msg);
    void startKeepAlive();
    // Dispatch of the other received types.
    void receiveSipResponse(TunnelMsg* msg);
    void receiveSipMsg(TunnelMsg* msg);
    void receiveKeepAlive(TunnelMsg* msg);
    void receiveClientMsg(TunnelMsg* msg);
    void receiveExternalConnResponse(TunnelMsg* msg);
    void receiveForRegistration(TunnelMsg* msg);

    std::unique_ptr<TunnelHandler> handler_;
    TunnelConnection* connection_ = nullptr;
    SipListener* sipListener_ = nullptr;
    SipListenerBinary* sipListenerBinary_ = nullptr;
    std::unique_ptr<KeepAliveHandler> keepAlive_;
    std::unique_ptr<TunnelMsgReceiver> receiver_;
    std::unique_ptr<ControlTunnelInfoImpl> info_;
    const std::string id_ = "control";
    StateMachine<TunnelState::Value> state_;
    // Handlers and keep-alives dropped while their own calls may be on the stack, deleted on
    // the next pass.
    std::vector<std::unique_ptr<TunnelHandler>> retiredHandlers_;
    std::vector<std::unique_ptr<KeepAliveHandler>> retiredKeepAlives_;
    NextPass dropRetired_;
    // One keep-alive interval for the answer to the client-configuration request (else the
    // connection ends), or for the handler's next report while a reconnect is pending (else the
    // reconnect runs anyway: a connection that stays open but silent reports nothing).
    Timer watch_{nullptr, this};
    // A refused client configuration ends the connection from the next pass, not inside the
    // delivery of the answer.
    NextPass refusedConfig_;
};
