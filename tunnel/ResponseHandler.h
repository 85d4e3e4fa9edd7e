#pragma once

#include <memory>
#include <string>

// The caller's side of one registration request: told its outcome exactly once. Handlers belong
// to their callers; a registration only keeps a handle that goes blank when the handler is
// destroyed, so a request or notice still pending then is dropped instead of calling it.
class ResponseHandler {
public:
    // Null once the handler is gone.
    using Handle = std::shared_ptr<ResponseHandler*>;

    ResponseHandler() = default;
    // A copy is a handler of its own, with its own handle.
    ResponseHandler(const ResponseHandler&) : ResponseHandler() {}
    ResponseHandler& operator=(const ResponseHandler&) { return *this; }
    virtual ~ResponseHandler() { *handle_ = nullptr; }

    virtual bool isRegistrationRequest() const { return false; }
    virtual bool isUnregistrationRequest() const { return false; }
    virtual bool isConnectUsersRequest() const { return false; }
    virtual bool isDisconnectUsersRequest() const { return false; }
    virtual bool isReserveLegRequest() const { return false; }
    virtual bool isJoinLegRequest() const { return false; }
    virtual bool isReleaseLegRequest() const { return false; }
    virtual bool isRegResListenerRequest() const { return false; }
    virtual bool isUnregResListenerRequest() const { return false; }

    std::string getMsgTypeString() const
    {
        if (isRegistrationRequest())
            return "REGISTER_USER";
        if (isUnregistrationRequest())
            return "UNREGISTER_USER";
        if (isConnectUsersRequest())
            return "CONNECT_USERS";
        if (isDisconnectUsersRequest())
            return "DISCONNECT_USERS";
        if (isReserveLegRequest())
            return "RESERVE_LEG";
        if (isJoinLegRequest())
            return "JOIN_LEG";
        if (isReleaseLegRequest())
            return "RELEASE_LEG";
        if (isRegResListenerRequest())
            return "REGISTER_RESERVATION_LISTENER";
        if (isUnregResListenerRequest())
            return "UNREGISTER_RESERVATION_LISTENER";
        return "UNKNOWN";
    }

    const Handle& handle() const { return handle_; }

private:
    Handle handle_ = std::make_shared<ResponseHandler*>(this);
};
