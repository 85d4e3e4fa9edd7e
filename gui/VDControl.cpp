#include "gui/VDControl.h"

#include "gui/MyLogHandler.h"

#include <QMessageBox>

#include <cstdarg>
#include <cstring>

namespace {

// The service's tunnel servers, stored when the engine has none.
const char* const DEFAULT_SERVERS = "tunnel1.tessaron.example,tunnel2.tessaron.example,tunnel3.tessaron.example,"
                                    "tunnel4.tessaron.example,tunnel5.tessaron.example,tunnel6.tessaron.example";

const char* const STARTUP_FAILED = "Startup failed";
const char* const INIT_FAILED_TEXT = "Internal error #5364. Failed to start Tessaron. Please report to Kestrova";
const char* const START_FAILED_TEXT = "Internal error #5365. Failed to start Tessaron. Please report to Kestrova";

// The engine leaves a text setting empty as "-".
const char* const EMPTY_SETTING = "-";

const int SILENT = 0;
const int LOG_FILES = 2;

const int NAME_BUFFER = 256;
const int ADDRESS_BUFFER = 100;
const int PROXY_BUFFER = 260;
const int ERROR_BUFFER = 1024;

// The sub-states of failure events are the engine's connect-error codes. From keep-alive
// missing to missing proxy credentials they lie one above the API's names for the same
// failures (VDC_SUB_KEEP_ALIVE_MISSING 3 is sent as 4), so the names cannot be used here.
enum EngineFailure {
    AUTH_DATA_MISSING = 5,
    AUTH_REJECTED = 6,
    AUTH_UNKNOWN_INPUT = 7,
    PROXY_UNKNOWN_INPUT = 8,
    PROXY_UNSUPPORTED_AUTH = 9,
    PROXY_NO_CREDENTIALS = 13,
};

QString failureText(int subState)
{
    switch (subState) {
    case AUTH_DATA_MISSING:
        return "Error: UserId/Password not set";
    case AUTH_REJECTED:
    case AUTH_UNKNOWN_INPUT:
        return "Error: Illegal userId/Password";
    case PROXY_UNKNOWN_INPUT:
    case PROXY_UNSUPPORTED_AUTH:
    case PROXY_NO_CREDENTIALS:
        return "Error: Failed to connect to Http proxy";
    default:
        return "Error: Disabled";
    }
}

QString settingText(const char* text)
{
    return std::strcmp(text, EMPTY_SETTING) == 0 ? QString() : QString::fromLocal8Bit(text);
}

QByteArray clearedWhenEmpty(const QString& text)
{
    return text.isEmpty() ? QByteArray(EMPTY_SETTING) : text.toLocal8Bit();
}

} // namespace

VdcEntryPoints VdcEntryPoints::engine()
{
    return VdcEntryPoints{do_VdcInitialize, vdcStart};
}

VDControl::VDControl(const QString& dataDir, const QString& logDir, MyLogHandler* logger, QWidget* dialogParent,
                     const VdcEntryPoints& entry)
    : entry_(entry),
      logger_(logger),
      dialogParent_(dialogParent)
{
    // The engine copies both texts during the call.
    const QByteArray configDirText = dataDir.toLocal8Bit();
    const QByteArray logDirText = logDir.toLocal8Bit();
    // Without a log folder the engine would choose one below the empty data folder: the root.
    const int logMode = logDir.isEmpty() ? SILENT : LOG_FILES;
    VdcInitParams params{configDirText.constData(), logMode, logDirText.constData(), nullptr};
    config_ = entry_.initialize(VDC_API_VERSION_MAJOR, VDC_API_VERSION_MINOR, &params);
    if (config_ == nullptr) {
        log("VDControl: failed to initialize VDC");
        showStartupFailure(INIT_FAILED_TEXT);
        return;
    }
    storeDefaultServersWhenEmpty();
    callbacks_.vdcOnEvent = &VDControl::eventCallback;
}

VDControl::~VDControl()
{
    stop();
}

void VDControl::storeDefaultServersWhenEmpty()
{
    if (getServers().isEmpty())
        setServers(DEFAULT_SERVERS);
}

void VDControl::showStartupFailure(const char* text) const
{
    QMessageBox::critical(dialogParent_, tr(STARTUP_FAILED), tr(text), QMessageBox::Ok);
}

bool VDControl::start()
{
    if (config_ == nullptr || stack_ != nullptr)
        return stack_ != nullptr;
    char error[ERROR_BUFFER] = "";
    stack_ = entry_.start(&callbacks_, this, error, sizeof error);
    if (stack_ != nullptr)
        return true;
    log("VDControl: failed to start Tessaron, reason: %s", error);
    showStartupFailure(START_FAILED_TEXT);
    return false;
}

bool VDControl::stop()
{
    if (stack_ == nullptr)
        return false;
    // Waits for the engine thread and the engine's log to end; its events stop before.
    const bool stopped = stack_->vdcStop() == 1;
    stack_ = nullptr;
    config_ = nullptr;
    return stopped;
}

QString VDControl::textSetting(int (*getter)(char*, int), int size, const char* failure) const
{
    if (config_ == nullptr)
        return QString();
    QByteArray buffer(size, '\0');
    if (getter(buffer.data(), size) != 1) {
        if (failure != nullptr)
            log("%s", failure);
        return QString();
    }
    return QString::fromLocal8Bit(buffer.constData());
}

bool VDControl::flagSetting(int (*getter)(int*)) const
{
    int on = 0;
    return config_ != nullptr && getter(&on) == 1 && on != 0;
}

QString VDControl::getUser() const
{
    return textSetting(config_ ? config_->vdcGetUser : nullptr, NAME_BUFFER, "VDControl: failed to get user");
}

bool VDControl::isUserSet() const
{
    return !textSetting(config_ ? config_->vdcGetUser : nullptr, NAME_BUFFER, nullptr).isEmpty();
}

void VDControl::setUser(const QString& user, const QString& password)
{
    if (config_ == nullptr)
        return;
    const QByteArray userText = user.toLocal8Bit();
    if (config_->vdcSetUser(userText.constData(), password.toLocal8Bit().constData()) != 1)
        log("VDControl: failed to set user: %s, passwd: *****", userText.constData());
}

QString VDControl::getServers() const
{
    return textSetting(config_ ? config_->vdcGetProxyServerAddresses : nullptr, NAME_BUFFER,
                       "VDControl: failed to get servers");
}

void VDControl::setServers(const QString& servers)
{
    if (config_ == nullptr)
        return;
    const QByteArray text = servers.toLocal8Bit();
    if (config_->vdcSetProxyServerAddresses(text.constData()) != 1)
        log("VDControl: failed to set servers: %s", text.constData());
}

QString VDControl::getLocalIPAddress() const
{
    return textSetting(config_ ? config_->vdcGetLocalIPAddress : nullptr, ADDRESS_BUFFER,
                       "VDControl: failed to get ip addr");
}

void VDControl::setLocalIPAddress(const QString& address)
{
    if (config_ != nullptr && config_->vdcSetLocalIPAddress(address.toLocal8Bit().constData()) != 1)
        log("VDControl: failed to set ip addr");
}

QString VDControl::findActiveLocalIPAddress() const
{
    return textSetting(config_ ? config_->vdcFindActiveLocalIPAddress : nullptr, NAME_BUFFER,
                       "VDControl: failed to get ip addr");
}

QString VDControl::activeLocalIPAddress() const
{
    const QString address =
        textSetting(config_ ? config_->vdcFindActiveLocalIPAddress : nullptr, ADDRESS_BUFFER, nullptr);
    return address.isEmpty() ? QString("127.0.0.1") : address;
}

int VDControl::getSipPort() const
{
    int port = -1;
    if (config_ != nullptr && config_->vdcGetSipPort(&port) != 1)
        log("VDControl: failed to get SIP port");
    return port;
}

void VDControl::setSipPort(int port)
{
    if (config_ != nullptr && config_->vdcSetSipPort(port) != 1)
        log("VDControl: failed to set SIP port");
}

void VDControl::getHttpProxySettings(bool& autoDetect, bool& direct, QString& address, QString& pac, QString& domain,
                                     QString& user) const
{
    autoDetect = false;
    direct = false;
    if (config_ == nullptr)
        return;
    int autoFlag = 0;
    int directFlag = 0;
    char addressText[PROXY_BUFFER] = "";
    char pacText[PROXY_BUFFER] = "";
    char account[PROXY_BUFFER] = "";
    if (config_->vdcGetHttpProxySettings(&autoFlag, &directFlag, addressText, PROXY_BUFFER, pacText, PROXY_BUFFER,
                                         account, PROXY_BUFFER) != 1) {
        log("VDControl: failed to read HTTP proxy settings");
        return;
    }
    address = settingText(addressText);
    pac = settingText(pacText);
    const QString accountText = settingText(account);
    const qsizetype slash = accountText.indexOf('/');
    domain = slash > 0 ? accountText.left(slash) : QString();
    user = slash > 0 ? accountText.mid(slash + 1) : accountText;
    autoDetect = autoFlag != 0;
    direct = directFlag != 0;
}

bool VDControl::setHttpProxyDirect()
{
    return config_ != nullptr && config_->vdcSetHttpProxyDirect() == 1;
}

bool VDControl::setHttpProxyAutoDetect()
{
    return config_ != nullptr && config_->vdcSetHttpProxyAutoDetect() == 1;
}

bool VDControl::setHttpProxyAddress(const QString& address)
{
    return config_ != nullptr && config_->vdcSetHttpProxyAddress(clearedWhenEmpty(address).constData()) == 1;
}

bool VDControl::setHttpProxyPAC(const QString& pac)
{
    return config_ != nullptr && config_->vdcSetHttpProxyPAC(clearedWhenEmpty(pac).constData()) == 1;
}

bool VDControl::setHttpProxyCredentials(const QString& domain, const QString& user, const QString& password)
{
    if (config_ == nullptr)
        return false;
    const QString account = domain.isEmpty() ? user : domain + "/" + user;
    // "-" for both clears them; a "-" beside a real account would be stored as the password.
    if (account.isEmpty() && password.isEmpty())
        return config_->vdcSetHttpProxyCredentials(EMPTY_SETTING, EMPTY_SETTING) == 1;
    return config_->vdcSetHttpProxyCredentials(account.toLocal8Bit().constData(), password.toLocal8Bit().constData()) ==
           1;
}

bool VDControl::getAlwaysTunnelMedia() const
{
    return flagSetting(config_ ? config_->vdcGetAlwaysTunnelMedia : nullptr);
}

void VDControl::setAlwaysTunnelMedia(bool on)
{
    if (config_ != nullptr)
        config_->vdcSetAlwaysTunnelMedia(on ? 1 : 0);
}

bool VDControl::getAlwaysTunnelSignaling() const
{
    VdcSignalingMode mode = VDC_SIGNALING_AUTO;
    return config_ != nullptr && config_->vdcGetSignalingMode(&mode) == 1 && mode == VDC_SIGNALING_TUNNELED;
}

void VDControl::setAlwaysTunnelSignaling(bool on)
{
    if (config_ != nullptr)
        config_->vdcSetSignalingMode(on ? VDC_SIGNALING_TUNNELED : VDC_SIGNALING_AUTO);
}

QString VDControl::getVersion() const
{
    return textSetting(config_ ? config_->vdcGetVersion : nullptr, NAME_BUFFER, "VDControl: failed to get version");
}

bool VDControl::isIceEnabled() const
{
    if (config_ == nullptr)
        return false;
    int on = 0;
    if (config_->vdcGetIceEnabled(&on) != 1) {
        log("VDControl: failed to check if ICE is enabled");
        return false;
    }
    return on != 0;
}

void VDControl::setIceEnabled(bool on)
{
    if (config_ != nullptr && config_->vdcSetIceEnabled(on ? 1 : 0) != 1)
        log("VDControl: failed to set ICE enabled to %d", on ? 1 : 0);
}

int VDControl::getState() const
{
    VdcEventState state = VDC_NO_STATE_CHANGE;
    if (stack_ != nullptr && stack_->vdcGetStatus(&state) != 1)
        log("VDControl: failed to get state");
    return state;
}

int VDControl::lock()
{
    return stack_ != nullptr ? stack_->vdcLock() : 0;
}

int VDControl::unlock()
{
    return stack_ != nullptr ? stack_->vdcUnlock() : 0;
}

QString VDControl::stateToString(int state)
{
    switch (state) {
    case VDC_STATE_UDP_CONNECTED:
        return "VDC_STATE_UDP_CONNECTED";
    case VDC_STATE_CONNECTING:
        return "VDC_STATE_CONNECTING";
    case VDC_STATE_CONNECTED:
        return "VDC_STATE_CONNECTED";
    case VDC_STATE_FAILED:
        return "VDC_STATE_FAILED";
    case VDC_NO_STATE_CHANGE:
        return "VDC_NO_STATE_CHANGE";
    default:
        return "NOT_SET";
    }
}

QString VDControl::statusText(int state, int subState)
{
    switch (state) {
    case VDC_STATE_UDP_CONNECTED:
    case VDC_STATE_CONNECTED:
        return "Connected";
    case VDC_STATE_CONNECTING:
        return "Connecting...";
    case VDC_STATE_FAILED:
        return failureText(subState);
    default:
        return "Unknown";
    }
}

void VDControl::eventCallback(void* userData, VdcEventState state, VdcEventSubState subState, const char* text)
{
    static_cast<VDControl*>(userData)->onTessaronEvent(state, subState, text);
}

void VDControl::onTessaronEvent(int state, int subState, const char* text)
{
    const QString status = statusText(state, subState);
    log("onTessaronEvent: %s - %s", status.toLocal8Bit().constData(), text != nullptr ? text : "");
    // The state word alone leaves a person waiting at "Connecting..." while the engine already
    // says why it cannot connect; once connected there is nothing to act on.
    const bool connected = state == VDC_STATE_CONNECTED || state == VDC_STATE_UDP_CONNECTED;
    const QString reason = connected ? QString() : QString::fromUtf8(text != nullptr ? text : "").simplified();
    emit tessaronStatusChanged(status, reason);
}

void VDControl::log(const char* format, ...) const
{
    if (logger_ == nullptr)
        return;
    va_list arguments;
    va_start(arguments, format);
    const QString text = QString::vasprintf(format, arguments);
    va_end(arguments);
    logger_->logf("%s", text.toLocal8Bit().constData());
}
