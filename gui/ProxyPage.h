#pragma once

#include <QString>
#include <QWidget>

class ConfigDialog;
class QLineEdit;
class QRadioButton;
struct VDPreferences;

// The HTTP proxy: how to find it (detect, none, a configuration script, a given server) and the
// account it may ask for.
class ProxyPage : public QWidget {
public:
    ProxyPage(ConfigDialog* dialog, VDPreferences* preferences);

    // The chosen way must have its fields filled (a server's port from 1 to 65535); then the
    // page's values are stored into the preferences.
    bool validate();

private:
    struct HostAndPort {
        QString host;
        QString port;
    };
    // A stored address without its scheme, split at its first colon; a missing or bad port reads
    // as 80.
    static HostAndPort splitProxyAddress(const QString& address);

    void selectInitialMode();

    ConfigDialog* dialog_;
    VDPreferences* preferences_;
    QRadioButton* autoDetect_;
    QRadioButton* direct_;
    QRadioButton* pac_;
    QRadioButton* proxyServer_;
    QLineEdit* pacAddress_;
    QLineEdit* proxyAddress_;
    QLineEdit* proxyPort_;
    QLineEdit* domain_;
    QLineEdit* user_;
    QLineEdit* password_;
};
