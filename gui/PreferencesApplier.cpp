#include "gui/PreferencesApplier.h"

#include "gui/VDControl.h"
#include "gui/VDPreferences.h"

void PreferencesApplier::apply(VDControl& control, VDPreferences& current, const VDPreferences& accepted)
{
    applyAccount(control, current, accepted);
    control.setAlwaysTunnelMedia(accepted.alwaysTunnelMedia);
    control.setAlwaysTunnelSignaling(accepted.alwaysTunnelSignaling);
    control.setIceEnabled(accepted.iceEnabled);
    control.setSipPort(accepted.sipPort);
    const bool localIPChanged = accepted.localIP != current.localIP;
    if (localIPChanged) {
        control.setLocalIPAddress(accepted.localIP);
    }
    applyProxyMode(control, accepted);
    if (accepted.proxyCredentials != current.proxyCredentials) {
        const ProxyCredentials& credentials = accepted.proxyCredentials;
        control.setHttpProxyCredentials(credentials.domain, credentials.user, credentials.password);
    }
    current = accepted;
    if (localIPChanged) {
        // The engine may refuse the address: the dialog shows what it holds.
        current.localIP = control.getLocalIPAddress();
    }
}

void PreferencesApplier::applyAccount(VDControl& control, const VDPreferences& current, const VDPreferences& accepted)
{
    const bool passwordTyped = accepted.password != VDPreferences::PASSWORD_NOT_SET;
    const bool userChanged = accepted.user != current.user;
    if (userChanged || (passwordTyped && accepted.password != current.password)) {
        control.setUser(accepted.user, passwordTyped ? accepted.password : QString());
    }
}

void PreferencesApplier::applyProxyMode(VDControl& control, const VDPreferences& accepted)
{
    if (accepted.proxyAutoDetect) {
        control.setHttpProxyAutoDetect();
    } else if (accepted.proxyDirect) {
        control.setHttpProxyDirect();
    } else {
        // Both, so that the mode not chosen is cleared.
        control.setHttpProxyAddress(accepted.proxyAddress);
        control.setHttpProxyPAC(accepted.pacAddress);
    }
}
