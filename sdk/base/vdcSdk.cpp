// The exported API's life cycle: initialisation, start, stop, the stack table and the names of
// the event values. The configuration table's functions are in vdcSdkConfigTable.cpp.

#include "sdk/base/vdcSdk.h"

#include "sdk/base/ApiCall.h"
#include "sdk/base/TessaronClient.h"
#include "sdk/base/VdcController.h"
#include "thread/Condition.h"
#include "thread/Guard.h"
#include "thread/Mutex.h"
#include "util/NumberFormat.h"
#include "util/StateMachine.h"
#include "util/TGroup.h"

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

const char* sdkStateName(SdkState state)
{
    switch (state) {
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
    }
    return "UNKNOWN";
}

const char* const sdkName = "Proxy SDK";
const char* const NOT_INITIALIZED = "Vdc is not inititalized";

VdcConfigTable* vdcConfigHandle = nullptr;
VdcStackTable* vdcStackHandle = nullptr;
std::atomic<VdcOnEventCallback> userInitCb{nullptr};
VdcControllerCallback myselfInitCb{};

// The start hand-shake between vdcStart and the engine thread. startMtx also guards the SDK
// state, which application threads and the engine thread's start reports both change.
Mutex startMtx;
Condition startCond(startMtx);
bool is_started = false;
std::string errorString;
StateMachine<SdkState> vdcState{VDC_STATE_IDLE,
                                sdkStateName,
                                {{VDC_STATE_IDLE, VDC_STATE_INIT},
                                 {VDC_STATE_INIT, VDC_STATE_STARTING},
                                 {VDC_STATE_INIT, VDC_STATE_ERROR},
                                 {VDC_STATE_INIT, VDC_STATE_STOPPED},
                                 {VDC_STATE_STARTING, VDC_STATE_STARTED},
                                 {VDC_STATE_STARTING, VDC_STATE_ERROR},
                                 {VDC_STATE_STARTING, VDC_STATE_STOPPED},
                                 {VDC_STATE_STARTED, VDC_STATE_STOPPED},
                                 {VDC_STATE_ERROR, VDC_STATE_STOPPED}},
                                TGroup::SDK,
                                ApiCall::CLASSNAME};

SdkState currentState()
{
    Guard guard(startMtx);
    return vdcState.get();
}

// Moves when the SDK is in `from`; answers whether it moved. The state's trace line may be
// written while the engine stops by itself: the call keeps the tracer alive.
bool moveState(SdkState from, SdkState to)
{
    TessaronClient::ApplicationCall call;
    Guard guard(startMtx);
    return vdcState.is(from) && vdcState.moveTo(to);
}

void fatal_log(const std::string& method, const char* text)
{
    ApiCall api(method.c_str());
    if (VdcController* controller = api.controller()) {
        controller->debug(sdkName, method, text);
    } else {
        std::fputs(text, stderr);
    }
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

// Releases vdcStart. A stop that began meanwhile keeps its state: vdcStart then answers null.
void reportStart(SdkState outcome, const char* failure)
{
    Guard guard(startMtx);
    if (vdcState.is(VDC_STATE_STARTING)) {
        vdcState.moveTo(outcome);
    }
    if (failure != nullptr) {
        errorString = failure;
    }
    is_started = true;
    startCond.signalAll();
}

void vdcStartedCb()
{
    reportStart(VDC_STATE_STARTED, nullptr);
}

void failedToStartVdcCb(const char* text)
{
    reportStart(VDC_STATE_ERROR, text != nullptr ? text : "");
}

void vdcEventReceivedCb(void* userData, VdcEventState state, VdcEventSubState subState, const char* text)
{
    // The engine thread: the controller outlives it.
    ApiCall::line(ApiCall::gate().held(), "vdcEventReceivedCb",
                  "Event received, notifying user, state = " + n2s(static_cast<int>(state)));
    VdcOnEventCallback callback = userInitCb.load();
    if (callback == nullptr) {
        return;
    }
    try {
        callback(userData, state, subState, text);
    } catch (...) {
        ApiCall::line(ApiCall::gate().held(), "vdcEventReceivedCb", "Callback to vdcOnEvent() threw exception");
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

// The controller for lock, unlock and is-locked, or null after their state line.
VdcController* serviceModeController(const ApiCall& api)
{
    SdkState state = currentState();
    if (state == VDC_STATE_IDLE) {
        api.line(std::string("IGNORING. ") + NOT_INITIALIZED);
        return nullptr;
    }
    if (state == VDC_STATE_STOPPED) {
        api.line("IGNORING. Vdc is stopped");
        return nullptr;
    }
    return api.controller();
}

// The reason vdcStart refuses to start in this state; the error buffer gets it without the
// "ERROR: " of the line, except when the engine was started already.
void refuseStart(const ApiCall& api, SdkState state, char* errorBuffer, int errorBufferSize)
{
    if (state == VDC_STATE_IDLE) {
        api.line(std::string("ERROR: ") + NOT_INITIALIZED);
        copyError(NOT_INITIALIZED, errorBuffer, errorBufferSize);
    } else if (state == VDC_STATE_ERROR) {
        api.line("ERROR: Unable to start VDC (in error state)");
        copyError("Unable to start VDC (in error state)", errorBuffer, errorBufferSize);
    } else {
        api.line("ERROR: Vdc is already started");
    }
}

// Starts the engine thread and waits, under startMtx, for its report; answers the SDK state it
// left.
SdkState startEngine(VdcController* controller, void* userData)
{
    vdcState.moveTo(VDC_STATE_STARTING);
    myselfInitCb = VdcControllerCallback{vdcStartedCb, failedToStartVdcCb, vdcEventReceivedCb};
    controller->setUserdata(userData);
    if (controller->start(&myselfInitCb) == 0) {
        // No engine thread: nobody would ever wake the wait below.
        vdcState.moveTo(VDC_STATE_ERROR);
        errorString = "Failed to start Vdc: the engine thread could not be created";
        return vdcState.get();
    }
    while (!is_started) {
        startCond.wait();
    }
    return vdcState.get();
}

enum class StopStep { IGNORED, REFUSED, STOPPING };

// Whether this call is the one that stops the SDK; the calls that are not write why.
StopStep beginStop(const ApiCall& api)
{
    TessaronClient::ApplicationCall call; // the state's line may race the engine's own shutdown
    Guard guard(startMtx);
    if (vdcState.is(VDC_STATE_IDLE)) {
        api.line(std::string("IGNORING. ") + NOT_INITIALIZED);
        return StopStep::IGNORED;
    }
    if (vdcState.is(VDC_STATE_STOPPED)) {
        api.line("IGNORING. Vdc is stopped");
        return StopStep::IGNORED;
    }
    if (api.controller() != nullptr && api.controller()->calledOnEngineThread()) {
        // From inside the event callback the engine thread would wait for itself.
        api.line("ERROR: vdcStop must not be called from the event callback");
        return StopStep::REFUSED;
    }
    if (ControllerGate::Pass::heldByThisThread() > 1) {
        // From inside another call on this thread (its log callback): the stop would wait for
        // that call to leave, and it cannot leave before the stop returns.
        api.line("ERROR: vdcStop must not be called from inside another call of the API");
        return StopStep::REFUSED;
    }
    vdcState.moveTo(VDC_STATE_STOPPED);
    return StopStep::STOPPING;
}

// Opens the gate to the initialised controller unless a stop came while it initialised: that
// stop found no controller to close, so the caller releases it.
bool admitController(VdcController* controller)
{
    Guard guard(startMtx);
    if (!vdcState.is(VDC_STATE_INIT)) {
        return false;
    }
    ApiCall::gate().open(controller);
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
    {
        ApiCall api("vdcInitialize");
        if (!api.present(params)) {
            return nullptr;
        }
        if (!moveState(VDC_STATE_IDLE, VDC_STATE_INIT)) {
            api.line(std::string("ERROR: ") + "Vdc is already inititalized");
            return nullptr;
        }
    }
    auto* controller = new VdcController();
    userInitCb = nullptr;
    ApiCall::line(controller, "vdcInitialize", std::string("Initialize SDK - ") + sdkName);

    if (!controller->init(params)) {
        delete controller;
        moveState(VDC_STATE_INIT, VDC_STATE_ERROR);
        ApiCall::line(nullptr, "vdcInitialize", "ERROR: Failed to initialize SDK, init returned null");
        return nullptr;
    }
    if (!admitController(controller)) {
        delete controller; // with the engine's configuration and log
        ApiCall::line(nullptr, "vdcInitialize", "ERROR: Vdc was stopped during initialization");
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
    ApiCall("vdcGetConfigHandle").line("Get config-handle");
    return vdcConfigHandle;
}

// ---- Start and stop ------------------------------------------------------------------------------

extern "C" VdcStackTable* vdcStart(VdcCallbacks* callbacks, void* userData, char* errorBuffer, int errorBufferSize)
{
    ApiCall api("vdcStart");
    api.line("Start VDC");
    if (callbacks == nullptr) {
        api.line("ERROR: Input callback is null");
        copyError("Input parameter callback is null", errorBuffer, errorBufferSize);
        return nullptr;
    }
    userInitCb = callbacks->vdcOnEvent;

    // The pass keeps the controller until this call returns: a vdcStop meanwhile ends the
    // start-up and waits for this call before it deletes the controller.
    VdcController* controller = api.controller();
    Guard guard(startMtx);
    SdkState state = vdcState.get();
    if (state != VDC_STATE_INIT || controller == nullptr) {
        refuseStart(api, state == VDC_STATE_INIT ? VDC_STATE_IDLE : state, errorBuffer, errorBufferSize);
        return nullptr;
    }
    state = startEngine(controller, userData);
    if (state == VDC_STATE_STARTED) {
        if (vdcStackHandle == nullptr) {
            vdcStackHandle = makeStackTable();
        }
        return vdcStackHandle;
    }
    if (state == VDC_STATE_ERROR) {
        api.line(errorString);
        copyError(errorString, errorBuffer, errorBufferSize);
    }
    return nullptr;
}

extern "C" VdcStackTable* vdcGetStackHandle(VdcCallbacks* callbacks, void* userData)
{
    ApiCall api("vdcGetStackHandle");
    api.line("Get stack-handle");
    if (!api.present(callbacks)) {
        return nullptr;
    }
    userInitCb = callbacks->vdcOnEvent;
    if (VdcController* controller = api.controller()) {
        controller->setUserdata(userData);
    }
    return vdcStackHandle;
}

int vdcGetStatus(VdcEventState* state)
{
    ApiCall api("vdcGetStatus");
    api.line("Get status, SDK state = " + n2s(static_cast<int>(currentState())));
    VdcController* controller = api.controllerOr("ERROR: Failed to get status, have no VDC");
    if (controller == nullptr || !api.present(state)) {
        return 0;
    }
    return controller->getStatus(state);
}

int vdcStop()
{
    {
        ApiCall api("vdcStop");
        const std::string stars(69, '*');
        api.line("\n" + stars + "\n Stop VDC\n" + stars);
        StopStep step = beginStop(api);
        if (step != StopStep::STOPPING) {
            return step == StopStep::IGNORED ? 1 : 0;
        }
    }
    // From here on every call is refused. The engine stops first, so that the calls still
    // inside (handed over to the engine thread, or vdcStart waiting for the start-up) come
    // back; the controller goes only when the last of them has left it. A gate that was never
    // opened gives none: vdcInitialize is still under way, and releases the engine itself.
    VdcController* controller = ApiCall::gate().close();
    if (controller != nullptr) {
        controller->close();
        ApiCall::gate().waitForPasses();
        ApiCall::gate().forget();
        delete controller;
    }
    return 1;
}

int vdcLock()
{
    ApiCall api("vdcLock");
    api.line("Lock VDC");
    VdcController* controller = serviceModeController(api);
    return controller != nullptr ? controller->setServiceMode(true) : 0;
}

int vdcUnlock()
{
    ApiCall api("vdcUnlock");
    api.line("Unlock VDC");
    VdcController* controller = serviceModeController(api);
    return controller != nullptr ? controller->setServiceMode(false) : 0;
}

int vdcIsLocked(int* locked)
{
    ApiCall api("vdcIsLocked");
    api.line("Is VDC locked");
    VdcController* controller = serviceModeController(api);
    if (controller == nullptr || !api.present(locked)) {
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
    return sdkStateName(currentState());
}
