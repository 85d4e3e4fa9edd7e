#pragma once

#include <string>

class CallEndReason;
class ConnectUsersHandler;
class DisconnectUsersHandler;
class JoinLegHandler;
class MediaTransportType;
class RegResListenerHandler;
class RegisterUserHandler;
class ReleaseLegHandler;
class ReserveLegHandler;
class UnregResListenerHandler;
class UnregisterUserHandler;

// One local user as the tunnel server knows it. Each request goes out as one control message;
// its outcome reaches the handler later, exactly once: the answer, a failure after the time-out
// or when the control tunnel goes down, or "Failed to send request" from the reactor's next pass
// when it could not be sent (the result is then false). Engine thread only.
class Registration {
public:
    virtual ~Registration() = default;
    // Ends the registration; the object is gone afterwards (at the latest when the call that is
    // telling a handler returns).
    virtual void close() = 0;
    virtual bool registerUser(RegisterUserHandler* handler, std::string clientType) = 0;
    // Once per registration: later calls return false and tell nobody.
    virtual bool unregisterUser(UnregisterUserHandler* handler) = 0;
    // Without a handler no answer is awaited.
    virtual bool connectUsers(ConnectUsersHandler* handler, std::string remoteUser, std::string callId) = 0;
    virtual bool disconnectUsers(DisconnectUsersHandler* handler, std::string remoteUser, std::string callId,
                                 bool mediaOnSameLan, CallEndReason* reason) = 0;
    virtual bool reserveLeg(ReserveLegHandler* handler, std::string remoteUser, MediaTransportType* transport,
                            bool reservePortPair, bool enableMultiMode, std::string callId, std::string mediaName) = 0;
    virtual bool joinLeg(JoinLegHandler* handler, std::string remoteUser, std::string callInitiator,
                         std::string mediaName, int legId, std::string callId) = 0;
    virtual bool releaseLeg(ReleaseLegHandler* handler, std::string callId, int legId) = 0;
    // On success the handler hears every later leg-reserved notice of that call and user.
    virtual bool regResListener(RegResListenerHandler* handler, std::string callId, std::string remoteUser) = 0;
    virtual bool unregResListener(UnregResListenerHandler* handler, std::string callId, std::string remoteUser) = 0;
};
