#include "sdk/base/vdcSdk.h"

#include "sdk/base/VdcController.h"
#include "thread/Condition.h"
#include "thread/Guard.h"
#include "thread/Mutex.h"
#include "util/NumberFormat.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

// The process-wide state of the exported API. The library can be initialised and started once
// per process; the two tables live until the process ends.
namespace {

enum SdkState {
    VDC_STATE_IDLE = 0,
    VDC_STATE_INIT = 1,
    VDC_STATE_STARTING = 2,
    VDC_STATE_STARTED = 3,
    VDC_STATE_STOPPED = 4,
    VDC_STATE_ERROR = 5,
};

const char* const CN = "VdcSdkMain";
const char* const sdkName = "Proxy SDK";
const char* const NOT_INITIALIZED = "Vdc is not inititalized";
const char* const HAVE_NO_VDC = "ERROR: Have no VDC";

std::atomic<int> vdcState{VDC_STATE_IDLE};
std::atomic<VdcController*> vdcController{nullptr};
VdcConfigTable* vdcConfigHandle = nullptr;
VdcStackTable* vdcStackHandle = nullptr;
std::atomic<VdcOnEventCallback> userInitCb{nullptr};
VdcControllerCallback myselfInitCb{};

// The start hand-shake between vdcStart and the engine thread.
Mutex startMtx;
Condition startCond(startMtx);
bool is_started = false;
std::string errorString;

void apiLine(const char* function, const std::string& text)
{
    if (VdcController* controller = vdcController.load()) {
        controller->debug(CN, function, text);
    } else {
        std::printf("DLL:%s.%s : %s\n", CN, function, text.c_str());
    }
}

void fatal_log(const std::string& method, const char* text)
{
    if (VdcController* controller = vdcController.load()) {
        controller->debug(sdkName, method, text);
    } else {
        std::fputs(text, stderr);
    }
}

// The controller, or null after writing the function's "have no VDC" line (none for an empty
// text).
VdcController* controllerFor(const char* function, const char* missingText = HAVE_NO_VDC)
{
    VdcController* controller = vdcController.load();
    if (controller == nullptr && missingText[0] != '\0') {
        apiLine(function, missingText);
    }
    return controller;
}

// Null pointers from the application are refused rather than followed.
bool present(const char* function, const void* argument)
{
    if (argument == nullptr) {
        apiLine(function, "ERROR: Input parameter is null");
        return false;
    }
    return true;
}

// A value that does not fit the caller's buffer with its NUL is a failure; the buffer then
// stays untouched.
bool fits(const std::string& value, int size)
{
    return size > 0 && value.size() < static_cast<std::size_t>(size);
}

int copyOut(int result, const std::string& value, char* buffer, int size)
{
    if (result == 0 || !fits(value, size)) {
        return 0;
    }
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    return result;
}

void copyError(const std::string& text, char* buffer, int size)
{
    if (buffer == nullptr || size <= 0) {
        return;
    }
    std::size_t length = std::min(text.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

int textGetter(const char* function, char* buffer, int size, int (VdcController::*operation)(std::string&),
               const char* missingText = HAVE_NO_VDC)
{
    VdcController* controller = controllerFor(function, missingText);
    if (controller == nullptr || !present(function, buffer)) {
        return 0;
    }
    std::string value;
    return copyOut((controller->*operation)(value), value, buffer, size);
}

int textSetter(const char* function, const char* text, int (VdcController::*operation)(const char*),
               const char* missingText = HAVE_NO_VDC)
{
    VdcController* controller = controllerFor(function, missingText);
    if (controller == nullptr || !present(function, text)) {
        return 0;
    }
    return (controller->*operation)(text);
}

template <class Value>
int valueGetter(const char* function, Value* out, int (VdcController::*operation)(Value*))
{
    VdcController* controller = controllerFor(function);
    if (controller == nullptr || !present(function, out)) {
        return 0;
    }
    return (controller->*operation)(out);
}

template <class... Value>
int plainCall(const char* function, int (VdcController::*operation)(Value...), Value... value)
{
    VdcController* controller = controllerFor(function);
    return controller != nullptr ? (controller->*operation)(value...) : 0;
}

// The names of the event states and sub-states, as the application's buffers receive them.
struct EventName {
    int value;
    const char* text;
};

const EventName stateNames[] = {
    {VDC_STATE_NOT_RUNNING, "VDC_STATE_NOT_RUNNING"}, {VDC_STATE_UDP_CONNECTED, "VDC_STATE_UDP_CONNECTED"},
    {VDC_STATE_CONNECTING, "VDC_STATE_CONNECTING"},   {VDC_STATE_CONNECTED, "VDC_STATE_CONNECTED"},
    {VDC_STATE_FAILED, "VDC_STATE_FAILED"},           {VDC_NO_STATE_CHANGE, "VDC_NO_STATE_CHANGE"},
};

const EventName subStateNames[] = {
    {VDC_SUB_NO_FAILURE, "VDC_SUB_NO_FAILURE"},
    {VDC_SUB_TCP_CONNECTION_LOST, "VDC_SUB_TCP_CONNECTION_LOST"},
    {VDC_SUB_TCP_CONNECT_FAILED, "VDC_SUB_TCP_CONNECT_FAILED"},
    {VDC_SUB_KEEP_ALIVE_MISSING, "VDC_SUB_KEEP_ALIVE_MISSING"},
    {VDC_SUB_TESSARON_AUTH_DATA_MISSING, "VDC_SUB_TESSARON_AUTH_DATA_MISSING"},
    {VDC_SUB_TESSARON_AUTH_REJECT, "VDC_SUB_TESSARON_AUTH_REJECT"},
    {VDC_SUB_TESSARON_UNEXPECTED_AUTH_RESP, "VDC_SUB_TESSARON_UNEXPECTED_AUTH_RESP"},
    {VDC_SUB_TESSARON_UNEXPECTED_AUTH_RESP_PROXY, "VDC_SUB_TESSARON_UNEXPECTED_AUTH_RESP_PROXY"},
    {VDC_SUB_UNSUPPORTED_PROXY_AUTH_REQUESTED, "VDC_SUB_UNSUPPORTED_PROXY_AUTH_REQUESTED"},
    {VDC_SUB_TESSARON_NOT_CONNECTED, "VDC_SUB_TESSARON_NOT_CONNECTED"},
    {VDC_SUB_TESSARON_HTTPS_FAILED, "VDC_SUB_TESSARON_HTTPS_FAILED"},
    {VDC_SUB_HTTP_PROXY_CONNECT_FAILED, "VDC_SUB_HTTP_PROXY_CONNECT_FAILED"},
    {VDC_SUB_HTTP_PROXY_AUTH_DATA_MISSING, "VDC_SUB_HTTP_PROXY_AUTH_DATA_MISSING"},
    {VDC_SUB_HTTP_PROXY_SERVICE_UNAVAILABLE, "VDC_SUB_HTTP_PROXY_SERVICE_UNAVAILABLE"},
    {VDC_SUB_HTTP_PROXY_BAD_REQUEST, "VDC_SUB_HTTP_PROXY_BAD_REQUEST"},
    {VDC_SUB_HTTP_PROXY_METHOD_NOT_ALLOWED, "VDC_SUB_HTTP_PROXY_METHOD_NOT_ALLOWED"},
    {VDC_SUB_TESSARON_CONFIG_UPDATED, "VDC_SUB_TESSARON_CONFIG_UPDATED"},
    {VDC_SUB_DISABLED_BY_SIGNALLING_SERVER, "VDC_SUB_DISABLED_BY_SIGNALLING_SERVER"},
    {VDC_SUB_BAD_SERVER_ADDRESS, "VDC_SUB_BAD_SERVER_ADDRESS"},
    {VDC_SUB_FIREWALL_DETECTION_COMPLETE, "VDC_SUB_FIREWALL_DETECTION_COMPLETE"},
};

template <std::size_t Count>
void writeEventName(char* buffer, const EventName (&names)[Count], int value)
{
    if (buffer == nullptr) {
        return;
    }
    const char* text = "UNKNOWN";
    for (const EventName& name : names) {
        if (name.value == value) {
            text = name.text;
            break;
        }
    }
    std::strcpy(buffer, text);
}

// ---- The library's own callbacks, on the engine thread ------------------------------------------

void wakeStarter()
{
    Guard guard(startMtx);
    is_started = true;
    startCond.signalAll();
}

void vdcStartedCb()
{
    vdcState = VDC_STATE_STARTED;
    wakeStarter();
}

void failedToStartVdcCb(const char* text)
{
    vdcState = VDC_STATE_ERROR;
    errorString = text != nullptr ? text : "";
    wakeStarter();
}

void vdcEventReceivedCb(void* userData, VdcEventState state, VdcEventSubState subState, const char* text)
{
    apiLine("vdcEventReceivedCb", "Event received, notifying user, state = " + n2s(static_cast<int>(state)));
    VdcOnEventCallback callback = userInitCb.load();
    if (callback == nullptr) {
        return;
    }
    try {
        callback(userData, state, subState, text);
    } catch (...) {
        apiLine("vdcEventReceivedCb", "Callback to vdcOnEvent() threw exception");
    }
}

VdcConfigTable* makeConfigTable()
{
    auto* table = new VdcConfigTable{};
    table->vdcGetUser = vdcGetUser;
    table->vdcSetUser = vdcSetUser;
    table->vdcGetProxyServerAddresses = vdcGetProxyServerAddresses;
    table->vdcSetProxyServerAddresses = vdcSetProxyServerAddresses;
    table->vdcGetLocalIPAddress = vdcGetLocalIPAddress;
    table->vdcSetLocalIPAddress = vdcSetLocalIPAddress;
    table->vdcFindActiveLocalIPAddress = vdcFindActiveLocalIPAddress;
    table->vdcGetLocalMediaAddress = vdcGetLocalMediaAddress;
    table->vdcSetLocalMediaAddress = vdcSetLocalMediaAddress;
    table->vdcGetSipPort = vdcGetSipPort;
    table->vdcSetSipPort = vdcSetSipPort;
    table->vdcGetHttpProxySettings = vdcGetHttpProxySettings;
    table->vdcSetHttpProxyDirect = vdcSetHttpProxyDirect;
    table->vdcSetHttpProxyAutoDetect = vdcSetHttpProxyAutoDetect;
    table->vdcSetHttpProxyAddress = vdcSetHttpProxyAddress;
    table->vdcSetHttpProxyPAC = vdcSetHttpProxyPAC;
    table->vdcSetHttpProxyCredentials = vdcSetHttpProxyCredentials;
    table->vdcGetAlwaysTunnelMedia = vdcGetAlwaysTunnelMedia;
    table->vdcSetAlwaysTunnelMedia = vdcSetAlwaysTunnelMedia;
    table->vdcGetSignalingMode = vdcGetSignalingMode;
    table->vdcSetSignalingMode = vdcSetSignalingMode;
    table->vdcGetLocalTunnelPort = vdcGetLocalTunnelPort;
    table->vdcGetFirewallType = vdcGetFirewallType;
    table->vdcSetSignalHandlerMask = vdcSetSignalHandlerMask;
    table->vdcSetLogLevel = vdcSetLogLevel;
    table->vdcSetLogGroups = vdcSetLogGroups;
    table->vdcGetVersion = vdcGetVersion;
    table->vdcGetIceEnabled = vdcGetIceEnabled;
    table->vdcSetIceEnabled = vdcSetIceEnabled;
    table->vdcGetStunEnabled = vdcGetStunEnabled;
    table->vdcSetStunEnabled = vdcSetStunEnabled;
    table->vdcGetTurnEnabled = vdcGetTurnEnabled;
    table->vdcSetTurnEnabled = vdcSetTurnEnabled;
    table->vdcGetStunServerAddresses = vdcGetStunServerAddresses;
    table->vdcSetStunServerAddresses = vdcSetStunServerAddresses;
    table->vdcGetTurnServerAddresses = vdcGetTurnServerAddresses;
    table->vdcSetTurnServerAddresses = vdcSetTurnServerAddresses;
    return table;
}

VdcStackTable* makeStackTable()
{
    auto* table = new VdcStackTable{};
    table->vdcGetStatus = vdcGetStatus;
    table->vdcStop = vdcStop;
    table->vdcLock = vdcLock;
    table->vdcUnlock = vdcUnlock;
    table->vdcIsLocked = vdcIsLocked;
    return table;
}

static_assert(sizeof(VdcConfigTable) == 40 * sizeof(void (*)()), "40 slots");
static_assert(sizeof(VdcStackTable) == 5 * sizeof(void (*)()), "5 slots");

// The state checks of lock, unlock and is-locked.
bool serviceModeAllowed(const char* function)
{
    int state = vdcState;
    if (state == VDC_STATE_IDLE) {
        apiLine(function, std::string("IGNORING. ") + NOT_INITIALIZED);
        return false;
    }
    if (state == VDC_STATE_STOPPED) {
        apiLine(function, "IGNORING. Vdc is stopped");
        return false;
    }
    return true;
}

} // namespace

// ---- Initialisation ------------------------------------------------------------------------------

bool vdcBinaryCompatibleWith(int major, int minor)
{
    if (major == VDC_API_VERSION_MAJOR) {
        return true;
    }
    char text[200];
    std::snprintf(text, sizeof text,
                  "ERROR: Tessaron %s - application version %d.%d not binary compatible with api "
                  "version %d.%d\n",
                  sdkName, major, minor, VDC_API_VERSION_MAJOR, VDC_API_VERSION_MINOR);
    fatal_log("vdcBinaryCompatibleWith", text);
    return false;
}

extern "C" VdcConfigTable* do_VdcInitialize(int major, int minor, VdcInitParams* params)
{
    if (!vdcBinaryCompatibleWith(major, minor)) {
        return nullptr;
    }
    if (!present("vdcInitialize", params)) {
        return nullptr;
    }
    int expected = VDC_STATE_IDLE;
    if (!vdcState.compare_exchange_strong(expected, VDC_STATE_INIT)) {
        apiLine("vdcInitialize", std::string("ERROR: ") + "Vdc is already inititalized");
        return nullptr;
    }
    auto* controller = new VdcController();
    vdcController = controller;
    userInitCb = nullptr;
    apiLine("vdcInitialize", std::string("Initialize SDK - ") + sdkName);

    if (!controller->init(params)) {
        vdcController = nullptr;
        delete controller;
        vdcState = VDC_STATE_ERROR;
        apiLine("vdcInitialize", "ERROR: Failed to initialize SDK, init returned null");
        return nullptr;
    }
    if (vdcConfigHandle == nullptr) {
        vdcConfigHandle = makeConfigTable();
    }
    return vdcConfigHandle;
}

VdcConfigTable* doVdcInitialize(const char*, VdcInitParams* params)
{
    return do_VdcInitialize(2, 0, params);
}

VdcConfigTable* vdcInitialize(const char*, VdcInitParams* params)
{
    return do_VdcInitialize(1, 0, params);
}

extern "C" VdcConfigTable* vdcGetConfigHandle(void)
{
    apiLine("vdcGetConfigHandle", "Get config-handle");
    return vdcConfigHandle;
}

// ---- Start and stop ------------------------------------------------------------------------------

extern "C" VdcStackTable* vdcStart(VdcCallbacks* callbacks, void* userData, char* errorBuffer, int errorBufferSize)
{
    apiLine("vdcStart", "Start VDC");
    if (callbacks == nullptr) {
        apiLine("vdcStart", "ERROR: Input callback is null");
        copyError("Input parameter callback is null", errorBuffer, errorBufferSize);
        return nullptr;
    }
    userInitCb = callbacks->vdcOnEvent;

    int expected = VDC_STATE_INIT;
    if (!vdcState.compare_exchange_strong(expected, VDC_STATE_STARTING)) {
        if (expected == VDC_STATE_IDLE) {
            apiLine("vdcStart", std::string("ERROR: ") + NOT_INITIALIZED);
            copyError(NOT_INITIALIZED, errorBuffer, errorBufferSize);
        } else if (expected == VDC_STATE_ERROR) {
            apiLine("vdcStart", "ERROR: Unable to start VDC (in error state)");
            copyError("Unable to start VDC (in error state)", errorBuffer, errorBufferSize);
        } else {
            apiLine("vdcStart", "ERROR: Vdc is already started");
        }
        return nullptr;
    }

    myselfInitCb = VdcControllerCallback{vdcStartedCb, failedToStartVdcCb, vdcEventReceivedCb};
    VdcController* controller = vdcController.load();
    controller->setUserdata(userData);
    if (controller->start(&myselfInitCb) == 0) {
        // No engine thread: nobody would ever wake the wait below.
        vdcState = VDC_STATE_ERROR;
        errorString = "Failed to start Vdc: the engine thread could not be created";
    } else {
        Guard guard(startMtx);
        while (!is_started) {
            startCond.wait();
        }
    }

    if (vdcState == VDC_STATE_STARTED) {
        if (vdcStackHandle == nullptr) {
            vdcStackHandle = makeStackTable();
        }
        return vdcStackHandle;
    }
    if (vdcState == VDC_STATE_ERROR) {
        apiLine("vdcStart", errorString);
        copyError(errorString, errorBuffer, errorBufferSize);
    }
    return nullptr;
}

extern "C" VdcStackTable* vdcGetStackHandle(VdcCallbacks* callbacks, void* userData)
{
    apiLine("vdcGetStackHandle", "Get stack-handle");
    if (!present("vdcGetStackHandle", callbacks)) {
        return nullptr;
    }
    userInitCb = callbacks->vdcOnEvent;
    if (VdcController* controller = vdcController.load()) {
        controller->setUserdata(userData);
    }
    return vdcStackHandle;
}

int vdcGetStatus(VdcEventState* state)
{
    apiLine("vdcGetStatus", "Get status, SDK state = " + n2s(vdcState.load()));
    VdcController* controller = controllerFor("vdcGetStatus", "ERROR: Failed to get status, have no VDC");
    if (controller == nullptr || !present("vdcGetStatus", state)) {
        return 0;
    }
    return controller->getStatus(state);
}

int vdcStop()
{
    const std::string stars(69, '*');
    apiLine("vdcStop", "\n" + stars + "\n Stop VDC\n" + stars);
    int state = vdcState;
    if (state == VDC_STATE_IDLE) {
        apiLine("vdcStop", std::string("IGNORING. ") + NOT_INITIALIZED);
        return 1;
    }
    if (state == VDC_STATE_STOPPED) {
        apiLine("vdcStop", "IGNORING. Vdc is stopped");
        return 1;
    }
    VdcController* controller = vdcController.load();
    if (controller != nullptr && controller->calledOnEngineThread()) {
        // From inside the event callback the engine thread would wait for itself.
        apiLine("vdcStop", "ERROR: vdcStop must not be called from the event callback");
        return 0;
    }
    vdcState = VDC_STATE_STOPPED;
    if (controller != nullptr) {
        controller->close();
        vdcController = nullptr;
        delete controller;
    }
    return 1;
}

int vdcLock()
{
    apiLine("vdcLock", "Lock VDC");
    if (!serviceModeAllowed("vdcLock")) {
        return 0;
    }
    VdcController* controller = vdcController.load();
    return controller != nullptr ? controller->setServiceMode(true) : 0;
}

int vdcUnlock()
{
    apiLine("vdcUnlock", "Unlock VDC");
    if (!serviceModeAllowed("vdcUnlock")) {
        return 0;
    }
    VdcController* controller = vdcController.load();
    return controller != nullptr ? controller->setServiceMode(false) : 0;
}

int vdcIsLocked(int* locked)
{
    apiLine("vdcIsLocked", "Is VDC locked");
    if (!serviceModeAllowed("vdcIsLocked")) {
        return 0;
    }
    VdcController* controller = vdcController.load();
    if (controller == nullptr || !present("vdcIsLocked", locked)) {
        return 0;
    }
    return controller->isServiceModeLocked(locked) != 0 ? 1 : 0;
}

// ---- Name conversions ----------------------------------------------------------------------------

extern "C" void vdcConvertEventState(char* buffer, int state)
{
    writeEventName(buffer, stateNames, state);
}

extern "C" void vdcConvertEventSubState(char* buffer, int subState)
{
    writeEventName(buffer, subStateNames, subState);
}

std::string getState()
{
    switch (vdcState.load()) {
    case VDC_STATE_IDLE:
        return "VDC_STATE_IDLE";
    case VDC_STATE_INIT:
        return "VDC_STATE_INIT";
    case VDC_STATE_STARTING:
        return "VDC_STATE_STARTING";
    case VDC_STATE_STARTED:
        return "VDC_STATE_STARTED";
    case VDC_STATE_STOPPED:
        return "VDC_STATE_STOPPED";
    case VDC_STATE_ERROR:
        return "VDC_STATE_ERROR";
    default:
        return "UNKNOWN (" + n2s(vdcState.load()) + ")";
    }
}

// ---- The configuration table ---------------------------------------------------------------------

int vdcGetUser(char* buffer, int size)
{
    return textGetter("vdcGetUser", buffer, size, &VdcController::getUser, "ERROR: Failed to get user, have no VDC");
}

int vdcSetUser(const char* userId, const char* password)
{
    VdcController* controller = controllerFor("vdcSetUser", "ERROR: Failed to set user, have no VDC");
    if (controller == nullptr || !present("vdcSetUser", userId) || !present("vdcSetUser", password)) {
        return 0;
    }
    return controller->setUser(userId, password);
}

int vdcGetProxyServerAddresses(char* buffer, int size)
{
    return textGetter("vdcGetProxyServerAddresses", buffer, size, &VdcController::getProxyServerAddresses,
                      "ERROR: Failed to get zrv-addr, have no VDC");
}

int vdcSetProxyServerAddresses(const char* servers)
{
    return textSetter("vdcSetProxyServerAddresses", servers, &VdcController::setProxyServerAddresses,
                      "ERROR: Failed to set zrv-addr, have no VDC");
}

int vdcGetLocalIPAddress(char* buffer, int size)
{
    return textGetter("vdcGetLocalIPAddress", buffer, size, &VdcController::getLocalIPAddress);
}

int vdcSetLocalIPAddress(const char* address)
{
    return textSetter("vdcSetLocalIPAddress", address, &VdcController::setLocalIPAddress);
}

int vdcFindActiveLocalIPAddress(char* buffer, int size)
{
    return textGetter("vdcFindActiveLocalIPAddress", buffer, size, &VdcController::findActiveLocalIPAddress, "");
}

int vdcGetLocalMediaAddress(char* buffer, int size)
{
    return textGetter("vdcGetLocalMediaAddress", buffer, size, &VdcController::getLocalMediaAddress);
}

int vdcSetLocalMediaAddress(const char* address)
{
    return textSetter("vdcSetLocalMediaAddress", address, &VdcController::setLocalMediaAddress);
}

int vdcGetSipPort(int* port)
{
    return valueGetter("vdcGetSipPort", port, &VdcController::getSipPort);
}

int vdcSetSipPort(int port)
{
    return plainCall("vdcSetSipPort", &VdcController::setSipPort, port);
}

int vdcGetHttpProxySettings(int* autoDetect, int* direct, char* address, int addressSize, char* pacUrl, int pacUrlSize,
                            char* user, int userSize)
{
    const char* function = "vdcGetHttpProxySettings";
    VdcController* controller = controllerFor(function);
    if (controller == nullptr || !present(function, autoDetect) || !present(function, direct) ||
        !present(function, address) || !present(function, pacUrl) || !present(function, user)) {
        return 0;
    }
    std::string proxy;
    std::string pac;
    std::string account;
    int result = controller->getHttpProxySettings(autoDetect, direct, proxy, pac, account);
    // All three texts or none.
    if (!fits(proxy, addressSize) || !fits(pac, pacUrlSize) || !fits(account, userSize)) {
        return 0;
    }
    copyOut(1, proxy, address, addressSize);
    copyOut(1, pac, pacUrl, pacUrlSize);
    copyOut(1, account, user, userSize);
    return result;
}

int vdcSetHttpProxyDirect()
{
    return plainCall("vdcSetHttpProxyDirect", &VdcController::setHttpProxyDirect);
}

int vdcSetHttpProxyAutoDetect()
{
    return plainCall("vdcSetHttpProxyAutoDetect", &VdcController::setHttpProxyAutoDetect);
}

int vdcSetHttpProxyAddress(const char* proxyUrl)
{
    return textSetter("vdcSetHttpProxyAddress", proxyUrl, &VdcController::setHttpProxyAddress);
}

int vdcSetHttpProxyPAC(const char* pacUrl)
{
    return textSetter("vdcSetHttpProxyPAC", pacUrl, &VdcController::setHttpProxyPAC);
}

int vdcSetHttpProxyCredentials(const char* user, const char* password)
{
    const char* function = "vdcSetHttpProxyCredentials";
    VdcController* controller = controllerFor(function);
    if (controller == nullptr || !present(function, user) || !present(function, password)) {
        return 0;
    }
    return controller->setHttpProxyCredentials(user, password);
}

int vdcGetAlwaysTunnelMedia(int* on)
{
    return valueGetter("vdcGetAlwaysTunnelMedia", on, &VdcController::getAlwaysTunnelMedia);
}

int vdcSetAlwaysTunnelMedia(int on)
{
    return plainCall("vdcSetAlwaysTunnelMedia", &VdcController::setAlwaysTunnelMedia, on);
}

int vdcGetSignalingMode(VdcSignalingMode* mode)
{
    return valueGetter("vdcGetSignalingMode", mode, &VdcController::getSignalingMode);
}

int vdcSetSignalingMode(VdcSignalingMode mode)
{
    return plainCall("vdcSetSignalingMode", &VdcController::setSignalingMode, mode);
}

int vdcGetLocalTunnelPort(int* port)
{
    return valueGetter("vdcGetLocalTunnelPort", port, &VdcController::getLocalTunnelPort);
}

int vdcGetFirewallType(char* buffer, int size)
{
    return textGetter("vdcGetFirewallType", buffer, size, &VdcController::getFirewallType);
}

int vdcSetSignalHandlerMask(VdcSignalMask mask)
{
    return plainCall("vdcSetSignalHandlerMask", &VdcController::setSignalHandlerMask, mask);
}

int vdcSetLogLevel(VdcLogLevel level)
{
    VdcController* controller = controllerFor("vdcSetLogLevel");
    if (controller == nullptr) {
        return 0;
    }
    int n = level;
    if (n == VDC_LOG_ALL) {
        return controller->setLogLevel(1);
    }
    // Widened so that the largest int cannot overflow; negative numbers reach the engine,
    // which has no level for them.
    if (static_cast<long long>(n) + 1 > 5) {
        apiLine("vdcSetLogLevel", "ERROR: Illegal log level");
        return 0;
    }
    return controller->setLogLevel(n + 1);
}

int vdcSetLogGroups(const char* groups)
{
    return textSetter("vdcSetLogGroups", groups, &VdcController::setLogGroups);
}

int vdcGetVersion(char* buffer, int size)
{
    return textGetter("vdcGetVersion", buffer, size, &VdcController::getVersion);
}

int vdcGetIceEnabled(int* on)
{
    return valueGetter("vdcGetIceEnabled", on, &VdcController::getIceEnabled);
}

int vdcSetIceEnabled(int on)
{
    return plainCall("vdcSetIceEnabled", &VdcController::setIceEnabled, on);
}

int vdcGetStunEnabled(int* on)
{
    return valueGetter("vdcGetStunEnabled", on, &VdcController::getStunEnabled);
}

int vdcSetStunEnabled(int on)
{
    return plainCall("vdcSetStunEnabled", &VdcController::setStunEnabled, on);
}

int vdcGetTurnEnabled(int* on)
{
    return valueGetter("vdcGetTurnEnabled", on, &VdcController::getTurnEnabled);
}

int vdcSetTurnEnabled(int on)
{
    return plainCall("vdcSetTurnEnabled", &VdcController::setTurnEnabled, on);
}

int vdcGetStunServerAddresses(char* buffer, int size)
{
    return textGetter("vdcGetStunServerAddresses", buffer, size, &VdcController::getStunServerAddresses);
}

int vdcSetStunServerAddresses(const char* servers)
{
    return textSetter("vdcSetStunServerAddresses", servers, &VdcController::setStunServerAddresses);
}

int vdcGetTurnServerAddresses(char* buffer, int size)
{
    return textGetter("vdcGetTurnServerAddresses", buffer, size, &VdcController::getTurnServerAddresses);
}

int vdcSetTurnServerAddresses(const char* servers)
{
    return textSetter("vdcSetTurnServerAddresses", servers, &VdcController::setTurnServerAddresses);
}

// ---- Outside the tables --------------------------------------------------------------------------

int vdcGetTunnelUser(char* buffer, int size)
{
    return textGetter("vdcGetTunnelUser", buffer, size, &VdcController::getUser, "");
}

int vdcSetTunnelUser(const char* userId, const char* password)
{
    return vdcSetUser(userId, password);
}

int vdcGetEnableMultiTcpOnAudio(int* on)
{
    return valueGetter("vdcGetEnableMultiTcpOnAudio", on, &VdcController::getEnableMultiTcpOnAudio);
}

int vdcSetEnableMultiTcpOnAudio(int on)
{
    return plainCall("vdcSetEnableMultiTcpOnAudio", &VdcController::setEnableMultiTcpOnAudio, on);
}

int vdcGetEnableMultiTcpOnVideo(int* on)
{
    return valueGetter("vdcGetEnableMultiTcpOnVideo", on, &VdcController::getEnableMultiTcpOnVideo);
}

int vdcSetEnableMultiTcpOnVideo(int on)
{
    return plainCall("vdcSetEnableMultiTcpOnVideo", &VdcController::setEnableMultiTcpOnVideo, on);
}

int vdcGetMultiTcpConfigMode(VdcMultiTcpConfigMode* mode)
{
    return valueGetter("vdcGetMultiTcpConfigMode", mode, &VdcController::getMultiTcpConfigMode);
}

int vdcSetMultiTcpConfigMode(VdcMultiTcpConfigMode mode)
{
    return plainCall("vdcSetMultiTcpConfigMode", &VdcController::setMultiTcpConfigMode, mode);
}
