#pragma once

#include <QString>

class VDControl;

// The HTTP proxy's account: read and written together.
struct ProxyCredentials {
    QString domain;
    QString user;
    QString password;

    bool operator==(const ProxyCredentials&) const = default;
};

// A snapshot of the engine settings the preferences edit. The engine never answers the tunnel
// password, so a snapshot read from it holds PASSWORD_NOT_SET until the user types one.
struct VDPreferences {
    static const QString PASSWORD_NOT_SET;
    // The local address that asks the engine to find the network interface itself.
    static const QString AUTOMATIC_LOCAL_IP;

    VDPreferences();
    // Reads the settings from the engine.
    explicit VDPreferences(VDControl* control);

    // A password typed in this program, which the field may show (masked).
    bool passwordKnown() const { return password != PASSWORD_NOT_SET; }
    // The engine keeps a password this program never saw: it holds an account.
    bool passwordHeldByEngine() const { return !passwordKnown() && !user.isEmpty(); }

    VDControl* control = nullptr;
    // The service's web site, where the user gets a password.
    QString webAddress;
    QString user;
    QString password;
    bool alwaysTunnelMedia = false;
    bool alwaysTunnelSignaling = false;
    int sipPort = 0; // 0: dynamic
    QString localIP;
    bool proxyAutoDetect = true;
    bool proxyDirect = false;
    QString proxyAddress; // host ":" port, as entered
    QString pacAddress;
    ProxyCredentials proxyCredentials;
    bool iceEnabled = false;
    // Kept from the dialog, applied nowhere.
    bool startAfterLogin = false;
};
