#include "gui/SipPage.h"

#include "gui/ConfigDialog.h"
#include "gui/NamedWidget.h"
#include "gui/PortText.h"
#include "gui/VDPreferences.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace {

// An edit that belongs to the option above it, indented under it.
QHBoxLayout* indentedRow(const QString& label, QLineEdit* edit)
{
    auto* row = new QHBoxLayout;
    row->addSpacing(15);
    row->addWidget(new QLabel(label));
    row->addWidget(edit);
    return row;
}

// The edit is usable only while its option is off.
void disableWhileChecked(QCheckBox* option, QLineEdit* edit)
{
    edit->setEnabled(!option->isChecked());
    QObject::connect(option, &QCheckBox::toggled, edit, &QLineEdit::setDisabled);
}

// Four decimal fields of 0 to 255: what the engine takes as a local address, and no more.
bool isDottedQuad(const QString& text)
{
    static const QRegularExpression FORM(QStringLiteral("^([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})$"));
    const QRegularExpressionMatch match = FORM.match(text);
    if (!match.hasMatch())
        return false;
    for (int field = 1; field <= 4; ++field) {
        if (match.captured(field).toInt() > 255)
            return false;
    }
    return true;
}

} // namespace

SipPage::SipPage(ConfigDialog* dialog, VDPreferences* preferences)
    : dialog_(dialog),
      preferences_(preferences),
      alwaysTunnelMedia_(namedWidget<QCheckBox>(this, "alwaysTunnelMediaCheck", tr("Always tunnel audio/video"))),
      alwaysTunnelSignaling_(
          namedWidget<QCheckBox>(this, "alwaysTunnelSignalingCheck", tr("Always tunnel SIP signaling"))),
      ice_(namedWidget<QCheckBox>(this, "iceCheck", tr("Enable ICE"))),
      dynamicSipPort_(namedWidget<QCheckBox>(this, "dynamicSipPortCheck", tr("Use dynamic SIP port"))),
      sipPort_(namedWidget<QLineEdit>(this, "sipPortEdit")),
      automaticLocalIp_(
          namedWidget<QCheckBox>(this, "automaticLocalIpCheck", tr("Automatically detect network interface"))),
      localIp_(namedWidget<QLineEdit>(this, "localIpEdit"))
{
    const bool dynamicPort = preferences->sipPort == 0;
    const bool automaticAddress = preferences->localIP == VDPreferences::AUTOMATIC_LOCAL_IP;
    alwaysTunnelMedia_->setChecked(preferences->alwaysTunnelMedia);
    alwaysTunnelSignaling_->setChecked(preferences->alwaysTunnelSignaling);
    ice_->setChecked(preferences->iceEnabled);
    dynamicSipPort_->setChecked(dynamicPort);
    if (!dynamicPort) {
        sipPort_->setText(QString::number(preferences->sipPort));
    }
    automaticLocalIp_->setChecked(automaticAddress);
    if (!automaticAddress) {
        localIp_->setText(preferences->localIP);
    }
    sipPort_->setValidator(new QIntValidator(0, 65535, sipPort_));
    disableWhileChecked(dynamicSipPort_, sipPort_);
    disableWhileChecked(automaticLocalIp_, localIp_);

    auto* sipLayout = new QVBoxLayout;
    sipLayout->addWidget(alwaysTunnelMedia_);
    sipLayout->addWidget(alwaysTunnelSignaling_);
    sipLayout->addWidget(ice_);
    sipLayout->addWidget(dynamicSipPort_);
    sipLayout->addLayout(indentedRow(tr("SIP port:"), sipPort_));
    sipLayout->addWidget(automaticLocalIp_);
    sipLayout->addLayout(indentedRow(tr("Local IP address:"), localIp_));
    auto* sipGroup = new QGroupBox(tr("SIP"));
    sipGroup->setLayout(sipLayout);

    auto* mainLayout = new QVBoxLayout;
    mainLayout->addWidget(sipGroup);
    mainLayout->addStretch(1);
    setLayout(mainLayout);
}

bool SipPage::validate()
{
    preferences_->alwaysTunnelMedia = alwaysTunnelMedia_->isChecked();
    preferences_->alwaysTunnelSignaling = alwaysTunnelSignaling_->isChecked();
    preferences_->iceEnabled = ice_->isChecked();

    int port = 0;
    if (!dynamicSipPort_->isChecked()) {
        const std::optional<int> typed = parsePort(sipPort_->text());
        if (!typed) {
            dialog_->warn(this, QStringLiteral("Please enter a value in the SIP port field"));
            return false;
        }
        port = *typed;
    }
    preferences_->sipPort = port;

    if (automaticLocalIp_->isChecked()) {
        preferences_->localIP = VDPreferences::AUTOMATIC_LOCAL_IP;
    } else if (localIp_->text().isEmpty()) {
        dialog_->warn(this, QStringLiteral("Please enter a value in the 'local IP address' field"));
        return false;
    } else if (!isDottedQuad(localIp_->text())) {
        dialog_->warn(this, QStringLiteral("Please enter an IPv4 address such as 192.168.1.20 in the 'local IP "
                                           "address' field"));
        return false;
    } else {
        preferences_->localIP = localIp_->text();
    }
    return true;
}
