/*
 * Builds the settings record the preferences edit, filling in defaults first and then, when a
 * VDControl is given, the engine's answers.
 */
#include "gui/VDPreferences.h"

#include "gui/VDControl.h"

namespace {

const char* const SERVICE_WEB_ADDRESS = "https://www.tessaron.com/";

} // namespace

const QString VDPreferences::PASSWORD_NOT_SET = QStringLiteral("<not set>");
const QString VDPreferences::AUTOMATIC_LOCAL_IP = QStringLiteral("0.0.0.0");

VDPreferences::VDPreferences()
    : webAddress(QString::fromLatin1(SERVICE_WEB_ADDRESS)),
      password(PASSWORD_NOT_SET),
      localIP(AUTOMATIC_LOCAL_IP)
{
}

// Delegating sets the defaults first, and password keeps PASSWORD_NOT_SET because nothing here
// reads it. The control must not be null.
VDPreferences::VDPreferences(VDControl* control) : VDPreferences()
{
    this->control = control;
    user = control->getUser();
    alwaysTunnelMedia = control->getAlwaysTunnelMedia();
    alwaysTunnelSignaling = control->getAlwaysTunnelSignaling();
    sipPort = control->getSipPort();
    localIP = control->getLocalIPAddress();
    control->getHttpProxySettings(proxyAutoDetect, proxyDirect, proxyAddress, pacAddress, proxyCredentials.domain,
                                  proxyCredentials.user);
    // Detection overrides direct access, a fixed address and a PAC address; the proxy's domain and
    // user stay.
    if (proxyAutoDetect) {
        proxyDirect = false;
        proxyAddress.clear();
        pacAddress.clear();
    }
    iceEnabled = control->isIceEnabled();
}
