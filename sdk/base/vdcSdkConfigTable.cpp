// The configuration table's functions and the exported functions outside the tables: each one
// passes its call to the controller of the same name (see ApiCall for the common shapes).

#include "sdk/base/ApiCall.h"
#include "sdk/base/vdcSdk.h"

// The signature has to agree with slot 0 of VdcConfigTable, and the functions below agree with
// their own slots in the same way, up to slot 36. A change to a parameter list therefore has to be
// made in the table in vdcSdk.h as well.
int vdcGetUser(char* buffer, int size)
{
    // The ApiCall temporary lives until the end of the return statement, so it spans the whole
    // controller call. The size passed in has to count the NUL: a user named "alice" needs a size
    // of at least 6, and with 5 the answer is 0.
    return ApiCall("vdcGetUser")
        .getText(buffer, size, &VdcController::getUser, "ERROR: Failed to get user, have no VDC");
}

int vdcSetUser(const char* userId, const char* password)
{
    // Two strings do not fit the single-text shape of setText, so the steps are spelled out here
    // with a named ApiCall that lives until the function returns.
    ApiCall api("vdcSetUser");
    VdcController* controller = api.controllerOr("ERROR: Failed to set user, have no VDC");
    // The order matters: the controller is tested first, so without one neither argument is looked
    // at. If either text is refused, setUser is not called and the stored pair is left alone.
    if (controller == nullptr || !api.present(userId) || !api.present(password)) {
        return 0;
    }
    return controller->setUser(userId, password);
}

int vdcGetProxyServerAddresses(char* buffer, int size)
{
    return ApiCall("vdcGetProxyServerAddresses")
        .getText(buffer, size, &VdcController::getProxyServerAddresses, "ERROR: Failed to get zrv-addr, have no VDC");
}

int vdcSetProxyServerAddresses(const char* servers)
{
    return ApiCall("vdcSetProxyServerAddresses")
        .setText(servers, &VdcController::setProxyServerAddresses, "ERROR: Failed to set zrv-addr, have no VDC");
}

int vdcGetLocalIPAddress(char* buffer, int size)
{
    return ApiCall("vdcGetLocalIPAddress").getText(buffer, size, &VdcController::getLocalIPAddress);
}

int vdcSetLocalIPAddress(const char* address)
{
    return ApiCall("vdcSetLocalIPAddress").setText(address, &VdcController::setLocalIPAddress);
}

int vdcFindActiveLocalIPAddress(char* buffer, int size)
{
    return ApiCall("vdcFindActiveLocalIPAddress").getText(buffer, size, &VdcController::findActiveLocalIPAddress, "");
}

int vdcGetLocalMediaAddress(char* buffer, int size)
{
    return ApiCall("vdcGetLocalMediaAddress").getText(buffer, size, &VdcController::getLocalMediaAddress);
}

int vdcSetLocalMediaAddress(const char* address)
{
    return ApiCall("vdcSetLocalMediaAddress").setText(address, &VdcController::setLocalMediaAddress);
}

int vdcGetSipPort(int* port)
{
    return ApiCall("vdcGetSipPort").getValue(port, &VdcController::getSipPort);
}

int vdcSetSipPort(int port)
{
    // The port is handed on as given; this function sets no range of its own.
    return ApiCall("vdcSetSipPort").call(&VdcController::setSipPort, port);
}

int vdcGetHttpProxySettings(int* autoDetect, int* direct, char* address, int addressSize, char* pacUrl, int pacUrlSize,
                            char* user, int userSize)
{
    ApiCall api("vdcGetHttpProxySettings");
    VdcController* controller = api.controllerOr();
    // The five output pointers are all required, so a caller interested in one setting still has
    // to supply the others. Nothing has been asked of the controller yet when this answers 0.
    if (controller == nullptr || !api.present(autoDetect) || !api.present(direct) || !api.present(address) ||
        !api.present(pacUrl) || !api.present(user)) {
        return 0;
    }
    // The texts land in local strings first, so their lengths can be compared with the three
    // buffer sizes before any caller buffer is written.
    std::string proxy;
    std::string pac;
    std::string account;
    // The two flags go to the controller as the caller's own pointers, so the size check below
    // cannot hold back what it stores in them, as it does for the texts.
    int result = controller->getHttpProxySettings(autoDetect, direct, proxy, pac, account);
    // All three texts or none.
    if (!ApiCall::fits(proxy, addressSize) || !ApiCall::fits(pac, pacUrlSize) || !ApiCall::fits(account, userSize)) {
        // With sizes 64, 64 and 4 and the account "alice", which needs 6 bytes, the call ends here
        // and no buffer changes, although the other two texts may fit.
        return 0;
    }
    // The controller's result is neither tested before the copies nor passed to copyOut, so a
    // caller has to look at the return value before using the texts.
    ApiCall::copyOut(1, proxy, address, addressSize);
    ApiCall::copyOut(1, pac, pacUrl, pacUrlSize);
    ApiCall::copyOut(1, account, user, userSize);
    return result;
}

int vdcSetHttpProxyDirect()
{
    return ApiCall("vdcSetHttpProxyDirect").call(&VdcController::setHttpProxyDirect);
}

int vdcSetHttpProxyAutoDetect()
{
    return ApiCall("vdcSetHttpProxyAutoDetect").call(&VdcController::setHttpProxyAutoDetect);
}

int vdcSetHttpProxyAddress(const char* proxyUrl)
{
    return ApiCall("vdcSetHttpProxyAddress").setText(proxyUrl, &VdcController::setHttpProxyAddress);
}

int vdcSetHttpProxyPAC(const char* pacUrl)
{
    return ApiCall("vdcSetHttpProxyPAC").setText(pacUrl, &VdcController::setHttpProxyPAC);
}

int vdcSetHttpProxyCredentials(const char* user, const char* password)
{
    ApiCall api("vdcSetHttpProxyCredentials");
    VdcController* controller = api.controllerOr();
    // As in vdcSetUser, a missing controller or a refused argument ends the call before either
    // credential is passed on.
    if (controller == nullptr || !api.present(user) || !api.present(password)) {
        return 0;
    }
    return controller->setHttpProxyCredentials(user, password);
}

int vdcGetAlwaysTunnelMedia(int* on)
{
    return ApiCall("vdcGetAlwaysTunnelMedia").getValue(on, &VdcController::getAlwaysTunnelMedia);
}

int vdcSetAlwaysTunnelMedia(int on)
{
    return ApiCall("vdcSetAlwaysTunnelMedia").call(&VdcController::setAlwaysTunnelMedia, on);
}

int vdcGetSignalingMode(VdcSignalingMode* mode)
{
    return ApiCall("vdcGetSignalingMode").getValue(mode, &VdcController::getSignalingMode);
}

int vdcSetSignalingMode(VdcSignalingMode mode)
{
    return ApiCall("vdcSetSignalingMode").call(&VdcController::setSignalingMode, mode);
}

int vdcGetLocalTunnelPort(int* port)
{
    return ApiCall("vdcGetLocalTunnelPort").getValue(port, &VdcController::getLocalTunnelPort);
}

int vdcGetFirewallType(char* buffer, int size)
{
    return ApiCall("vdcGetFirewallType").getText(buffer, size, &VdcController::getFirewallType);
}

int vdcSetSignalHandlerMask(VdcSignalMask mask)
{
    // The two named masks are separate bits, so a caller can combine them: 1 | 2 gives 3, which
    // has no name of its own but is a valid value because the enum is based on int.
    return ApiCall("vdcSetSignalHandlerMask").call(&VdcController::setSignalHandlerMask, mask);
}

int vdcSetLogLevel(VdcLogLevel level)
{
    // The public numbers start at 0 and the engine's at 1, so the level is translated here and
    // cannot go through the plain call shape.
    ApiCall api("vdcSetLogLevel");
    VdcController* controller = api.controllerOr();
    if (controller == nullptr) {
        return 0;
    }
    int n = level;
    // This has to come before the range check, where 77 + 1 = 78 would be refused. The result is
    // level 1, the same as for VDC_LOG_DEBUG.
    if (n == VDC_LOG_ALL) {
        return controller->setLogLevel(1);
    }
    // Widened so that the largest int cannot overflow; negative numbers reach the engine,
    // which has no level for them.
    if (static_cast<long long>(n) + 1 > 5) {
        // VDC_LOG_SEVERE gives 4 + 1 = 5 and passes; 5 gives 6 and ends here, with the level
        // unchanged.
        api.line("ERROR: Illegal log level");
        return 0;
    }
    // n is at most 4 at this point, so this int addition cannot overflow.
    return controller->setLogLevel(n + 1);
}

int vdcSetLogGroups(const char* groups)
{
    return ApiCall("vdcSetLogGroups").setText(groups, &VdcController::setLogGroups);
}

int vdcGetVersion(char* buffer, int size)
{
    return ApiCall("vdcGetVersion").getText(buffer, size, &VdcController::getVersion);
}

int vdcGetIceEnabled(int* on)
{
    return ApiCall("vdcGetIceEnabled").getValue(on, &VdcController::getIceEnabled);
}

int vdcSetIceEnabled(int on)
{
    return ApiCall("vdcSetIceEnabled").call(&VdcController::setIceEnabled, on);
}

int vdcGetStunEnabled(int* on)
{
    return ApiCall("vdcGetStunEnabled").getValue(on, &VdcController::getStunEnabled);
}

int vdcSetStunEnabled(int on)
{
    return ApiCall("vdcSetStunEnabled").call(&VdcController::setStunEnabled, on);
}

int vdcGetTurnEnabled(int* on)
{
    return ApiCall("vdcGetTurnEnabled").getValue(on, &VdcController::getTurnEnabled);
}

int vdcSetTurnEnabled(int on)
{
    return ApiCall("vdcSetTurnEnabled").call(&VdcController::setTurnEnabled, on);
}

int vdcGetStunServerAddresses(char* buffer, int size)
{
    return ApiCall("vdcGetStunServerAddresses").getText(buffer, size, &VdcController::getStunServerAddresses);
}

int vdcSetStunServerAddresses(const char* servers)
{
    return ApiCall("vdcSetStunServerAddresses").setText(servers, &VdcController::setStunServerAddresses);
}

int vdcGetTurnServerAddresses(char* buffer, int size)
{
    return ApiCall("vdcGetTurnServerAddresses").getText(buffer, size, &VdcController::getTurnServerAddresses);
}

int vdcSetTurnServerAddresses(const char* servers)
{
    return ApiCall("vdcSetTurnServerAddresses").setText(servers, &VdcController::setTurnServerAddresses);
}

// ---- Outside the tables --------------------------------------------------------------------------

int vdcGetTunnelUser(char* buffer, int size)
{
    // Reads through the same controller method as vdcGetUser, so the tunnel user is not a separate
    // setting.
    return ApiCall("vdcGetTunnelUser").getText(buffer, size, &VdcController::getUser, "");
}

int vdcSetTunnelUser(const char* userId, const char* password)
{
    // Delegating keeps the argument checks in one place; the ApiCall made for this call therefore
    // carries the name vdcSetUser.
    return vdcSetUser(userId, password);
}

int vdcGetEnableMultiTcpOnAudio(int* on)
{
    return ApiCall("vdcGetEnableMultiTcpOnAudio").getValue(on, &VdcController::getEnableMultiTcpOnAudio);
}

int vdcSetEnableMultiTcpOnAudio(int on)
{
    // Audio and video have separate controller settings, so switching one does not go through the
    // other's setter.
    return ApiCall("vdcSetEnableMultiTcpOnAudio").call(&VdcController::setEnableMultiTcpOnAudio, on);
}

int vdcGetEnableMultiTcpOnVideo(int* on)
{
    return ApiCall("vdcGetEnableMultiTcpOnVideo").getValue(on, &VdcController::getEnableMultiTcpOnVideo);
}

int vdcSetEnableMultiTcpOnVideo(int on)
{
    return ApiCall("vdcSetEnableMultiTcpOnVideo").call(&VdcController::setEnableMultiTcpOnVideo, on);
}

int vdcGetMultiTcpConfigMode(VdcMultiTcpConfigMode* mode)
{
    return ApiCall("vdcGetMultiTcpConfigMode").getValue(mode, &VdcController::getMultiTcpConfigMode);
}

int vdcSetMultiTcpConfigMode(VdcMultiTcpConfigMode mode)
{
    return ApiCall("vdcSetMultiTcpConfigMode").call(&VdcController::setMultiTcpConfigMode, mode);
}
