#pragma once

#include "sip/UdpRegistration.h"
#include "tunnel/RegisterUserHandler.h"
#include "tunnel/UnregisterUserHandler.h"

class ConnectUsersHandler;
class ControlTunnel;
class DisconnectUsersHandler;
class Registration;

// A local user registered through the control tunnel: besides the local registration the user
// is registered on the tunnel server through a tunnel-side Registration, which this object owns
// and closes (never deletes). After an unregistration it leaves the table and lives on until
// the tunnel server answers. Engine thread only.
class TunnelRegistration : public UdpRegistration, public RegisterUserHandler, public UnregisterUserHandler {
public:
    TunnelRegistration(std::string userId, sipstack::NameAddr contact, unsigned expires, RegistrationTable& table,
                       Registration* registration, CProxy& proxy);
    ~TunnelRegistration() override;

    void onTimeout(const void* arg) override;
    void registerUser(const std::string& clientName, TunnelRegistrationListener* listener) override;
    std::string toString() const override;
    std::string getMode() const override { return "Tunneled"; }
    Call* getCall(const std::string& callId, bool create) override;
    [[nodiscard]] bool isTunneled() const override { return true; }

    void registerUserFailed(std::string error) override;
    void registerUserOk() override;
    void unregisterUserFailed(std::string error) override;
    void unregisterUserOk() override;

    // The listener goes before the outcome came: nobody is told.
    void forgetListener(const TunnelRegistrationListener* gone)
    {
        if (listener == gone) {
            listener = nullptr;
        }
    }
    // The tunnel came up again: the old tunnel-side registration is closed before the tunnel
    // makes a fresh one (it would close an older one of the user itself), and the user is
    // registered on it with the stored client name.
    void reregisterOnTunnel(ControlTunnel& tunnel);
    // The tunnel-side registration the calls reserve media legs on; null once closed.
    Registration* getRegistration() const { return registration; }
    // Used by tunnelled calls: both answer through the handler later. Without a tunnel-side
    // registration (its registration failed and the calls are being forced down) nothing is asked
    // and the handler never hears: disconnectFromUser then answers false.
    void connectToUser(ConnectUsersHandler* handler, const std::string& remoteUser, const std::string& callId);
    [[nodiscard]] bool disconnectFromUser(DisconnectUsersHandler* handler, const std::string& remoteUser,
                                          const std::string& callId, bool mediaOnSameLan, CallEndReason* reason);

protected:
    // Out of the table, and the tunnel server is asked to forget the user; the object goes with
    // its answer (at once when the tunnel server never had the user).
    void leave() override;

private:
    void closeRegistration();

    Registration* registration;
    TunnelRegistrationListener* listener = nullptr;
};
