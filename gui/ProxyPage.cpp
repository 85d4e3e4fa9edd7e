#include "gui/ProxyPage.h"

#include "gui/ConfigDialog.h"
#include "gui/NamedWidget.h"
#include "gui/PortText.h"
#include "gui/VDPreferences.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {

const QString DEFAULT_PROXY_PORT = QStringLiteral("3128");
const QString PORT_WHEN_UNKNOWN = QStringLiteral("80");

// The edits are usable only while their mode is chosen.
void enableWhileChecked(QRadioButton* mode, std::initializer_list<QLineEdit*> edits)
{
    for (QLineEdit* edit : edits) {
        edit->setEnabled(mode->isChecked());
        QObject::connect(mode, &QRadioButton::toggled, edit, &QLineEdit::setEnabled);
    }
}

// The engine refuses a proxy URL with a user name or password in it ("user:secret@host"), which
// would keep the password in clear: the account has fields of its own.
bool holdsAccount(const QLineEdit* edit)
{
    return edit->text().contains(QLatin1Char('@'));
}

// A script address is a URL: an "@" in its path or query is no account.
bool scriptHoldsAccount(const QLineEdit* edit)
{
    const QString text = edit->text();
    const QUrl url(text.contains(QLatin1String("://")) ? text : QStringLiteral("http://") + text);
    return !url.userInfo().isEmpty();
}

} // namespace

ProxyPage::ProxyPage(ConfigDialog* dialog, VDPreferences* preferences)
    : dialog_(dialog),
      preferences_(preferences),
      autoDetect_(namedWidget<QRadioButton>(this, "autoDetectRadio", tr("Automatically detect internet settings"))),
      direct_(namedWidget<QRadioButton>(this, "directRadio", tr("Direct connection to internet"))),
      pac_(namedWidget<QRadioButton>(this, "pacRadio", tr("Automatic configuration script"))),
      proxyServer_(namedWidget<QRadioButton>(this, "proxyServerRadio", QStringLiteral("Proxy server"))),
      pacAddress_(namedWidget<QLineEdit>(this, "pacAddressEdit")),
      proxyAddress_(namedWidget<QLineEdit>(this, "proxyAddressEdit")),
      proxyPort_(namedWidget<QLineEdit>(this, "proxyPortEdit", DEFAULT_PROXY_PORT)),
      domain_(namedWidget<QLineEdit>(this, "proxyDomainEdit", preferences->proxyCredentials.domain)),
      user_(namedWidget<QLineEdit>(this, "proxyUserEdit", preferences->proxyCredentials.user)),
      password_(namedWidget<QLineEdit>(this, "proxyPasswordEdit", preferences->proxyCredentials.password))
{
    proxyPort_->setMaxLength(5);
    proxyPort_->setValidator(new QIntValidator(1, 65535, proxyPort_));
    proxyPort_->setFixedWidth(proxyPort_->sizeHint().width() - 30);
    password_->setEchoMode(QLineEdit::Password);

    auto* modes = new QButtonGroup(this);
    for (QRadioButton* mode : {autoDetect_, direct_, pac_, proxyServer_}) {
        modes->addButton(mode);
    }
    selectInitialMode();
    enableWhileChecked(pac_, {pacAddress_});
    enableWhileChecked(proxyServer_, {proxyAddress_, proxyPort_});

    auto* pacRow = new QHBoxLayout;
    pacRow->addSpacing(15);
    pacRow->addWidget(new QLabel(tr("Address:")));
    pacRow->addWidget(pacAddress_);
    auto* serverRow = new QHBoxLayout;
    serverRow->addSpacing(15);
    serverRow->addWidget(new QLabel(tr("Address:")));
    serverRow->addWidget(proxyAddress_);
    serverRow->addWidget(new QLabel(tr("Port:")));
    serverRow->addWidget(proxyPort_);

    auto* settingsLayout = new QVBoxLayout;
    settingsLayout->addWidget(autoDetect_);
    settingsLayout->addWidget(direct_);
    settingsLayout->addWidget(pac_);
    settingsLayout->addLayout(pacRow);
    settingsLayout->addWidget(proxyServer_);
    settingsLayout->addLayout(serverRow);
    auto* settingsGroup = new QGroupBox(tr("HTTP Proxy Settings"));
    settingsGroup->setLayout(settingsLayout);

    auto* grid = new QGridLayout;
    grid->addWidget(
        new QLabel(tr("These fields should be left blank unless your HTTP proxy<BR>requires authentication.")), 0, 0, 1,
        2);
    grid->addWidget(new QLabel(QStringLiteral("Windows Domain:<BR>(if applicable)")), 1, 0);
    grid->addWidget(domain_, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("User id:")), 2, 0);
    grid->addWidget(user_, 2, 1);
    grid->addWidget(new QLabel(QStringLiteral("Password:")), 3, 0);
    grid->addWidget(password_, 3, 1);
    auto* authenticationGroup = new QGroupBox(tr("HTTP Proxy Authentication"));
    authenticationGroup->setLayout(grid);

    auto* mainLayout = new QVBoxLayout;
    mainLayout->addWidget(settingsGroup);
    mainLayout->addSpacing(12);
    mainLayout->addWidget(authenticationGroup);
    mainLayout->addStretch(1);
    setLayout(mainLayout);
}

void ProxyPage::selectInitialMode()
{
    if (preferences_->proxyAutoDetect) {
        autoDetect_->setChecked(true);
    } else if (preferences_->proxyDirect) {
        direct_->setChecked(true);
    } else if (!preferences_->pacAddress.isEmpty()) {
        pac_->setChecked(true);
        pacAddress_->setText(preferences_->pacAddress);
    } else if (!preferences_->proxyAddress.isEmpty()) {
        proxyServer_->setChecked(true);
        const HostAndPort server = splitProxyAddress(preferences_->proxyAddress);
        proxyAddress_->setText(server.host);
        proxyPort_->setText(server.port);
    } else {
        autoDetect_->setChecked(true);
    }
}

ProxyPage::HostAndPort ProxyPage::splitProxyAddress(const QString& address)
{
    const qsizetype scheme = address.indexOf(QStringLiteral("://"));
    const QString rest = scheme < 0 ? address : address.mid(scheme + 3);
    const qsizetype colon = rest.indexOf(QLatin1Char(':'));
    if (colon < 0) {
        return {rest, PORT_WHEN_UNKNOWN};
    }
    const QString port = rest.mid(colon + 1);
    const std::optional<int> number = parsePort(port);
    return {rest.left(colon), number && *number > 0 ? port : PORT_WHEN_UNKNOWN};
}

bool ProxyPage::validate()
{
    preferences_->proxyAutoDetect = false;
    preferences_->proxyDirect = false;
    preferences_->pacAddress.clear();
    preferences_->proxyAddress.clear();

    if (direct_->isChecked()) {
        preferences_->proxyDirect = true;
    } else if (pac_->isChecked()) {
        if (pacAddress_->text().isEmpty()) {
            dialog_->warn(this,
                          QStringLiteral("Please enter a value for the automatic configuration script address field"));
            return false;
        }
        if (scriptHoldsAccount(pacAddress_)) {
            dialog_->warn(this, QStringLiteral("Please give the user id and password in the HTTP Proxy Authentication "
                                               "fields, not in the automatic configuration script address"));
            return false;
        }
        preferences_->pacAddress = pacAddress_->text();
    } else if (proxyServer_->isChecked()) {
        if (proxyAddress_->text().isEmpty()) {
            dialog_->warn(this, QStringLiteral("Please enter a value for the HTTP Proxy Server Address field"));
            return false;
        }
        if (holdsAccount(proxyAddress_)) {
            dialog_->warn(this, QStringLiteral("Please give the user id and password in the HTTP Proxy Authentication "
                                               "fields, not in the HTTP Proxy Server Address field"));
            return false;
        }
        if (proxyPort_->text().isEmpty()) {
            dialog_->warn(this, QStringLiteral("Please enter a value in the HTTP Proxy Server Port field"));
            return false;
        }
        const std::optional<int> port = parsePort(proxyPort_->text());
        if (!port || *port == 0) {
            dialog_->warn(this, QStringLiteral("Please enter a valid value in the HTTP Proxy Server Port field"));
            return false;
        }
        preferences_->proxyAddress = proxyAddress_->text() + QLatin1Char(':') + proxyPort_->text();
    } else {
        // The first choice, or none.
        preferences_->proxyAutoDetect = true;
    }
    preferences_->proxyCredentials = {domain_->text(), user_->text(), password_->text()};
    return true;
}
