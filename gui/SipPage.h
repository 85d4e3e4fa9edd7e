#pragma once

#include <QWidget>

class ConfigDialog;
class QCheckBox;
class QLineEdit;
struct VDPreferences;

// The SIP options: what to tunnel, ICE, the SIP port and the local address.
class SipPage : public QWidget {
public:
    SipPage(ConfigDialog* dialog, VDPreferences* preferences);

    // A fixed port must be a number and a fixed address must be given; then the page's values
    // are stored into the preferences.
    bool validate();

private:
    ConfigDialog* dialog_;
    VDPreferences* preferences_;
    QCheckBox* alwaysTunnelMedia_;
    QCheckBox* alwaysTunnelSignaling_;
    QCheckBox* ice_;
    QCheckBox* dynamicSipPort_;
    QLineEdit* sipPort_;
    QCheckBox* automaticLocalIp_;
    QLineEdit* localIp_;
};
