/*
 * Runs the engine on a thread of its own and turns the application's settings and queries into
 * tasks for it. The order is init, then start, which launches the thread whose body is run, then
 * close, which asks the engine to stop and waits for that thread. The engine reports back through
 * clientConfigReady, clientStarted and onEvent. A typical setting call writes a trace line, wraps
 * its arguments in a task and gives it to perform, which chooses the thread to run it on and
 * answers 0 on failure. The flags initDone, running, engineDone and engineFailed record how far
 * this life has come and decide what a call may still touch.
 */
#include "sdk/base/VdcController.h"

#include "net/HttpUtil.h"

#include "net/NetUtil.h"
#include "sdk/base/CmdTask.h"
#include "sdk/base/Commands.h"
#include "sdk/base/TessaronClient.h"
#include "sdk/base/VdcSdkTasks.h"
#include "sdk/core/Config.h"
#include "sdk/core/Event.h"
#include "sdk/core/EventManager.h"
#include "sdk/core/Subsystems.h"
#include "thread/Thread.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

using Trace = TraceFunctor<TraceWrapper>;

const char* const VdcController::APP_NAME = "vdclientsdk";
const char* const VdcController::CLASSNAME = "VdcController";

namespace {

// Sent alone when the engine gave no reason, otherwise followed by a colon and the text of
// startFailure().
const char* const START_FAILED = "Failed to start Vdc";

// Takes a plain int because an application can pass a number outside the enum; nullptr then tells
// setSignalingMode to refuse it. The four words must match those in signalingModeValue, which
// reads them back.
const char* signalingModeText(int mode)
{
    switch (mode) {
    case VDC_SIGNALING_TUNNELED:
        return "tunneled";
    case VDC_SIGNALING_UDP:
        return "udp";
    case VDC_SIGNALING_TCP:
        return "tcp";
    case VDC_SIGNALING_AUTO:
        return "auto";
    default:
        return nullptr;
    }
}

// The comparison is exact and case-sensitive: "udp" gives VDC_SIGNALING_UDP with known true, while
// "UDP" gives VDC_SIGNALING_AUTO with known false. Only the flag tells that fallback from a real
// "auto".
int signalingModeValue(const std::string& text, bool* known)
{
    *known = true;
    if (text == "tunneled")
        return VDC_SIGNALING_TUNNELED;
    if (text == "udp")
        return VDC_SIGNALING_UDP;
    if (text == "tcp")
        return VDC_SIGNALING_TCP;
    if (text == "auto")
        return VDC_SIGNALING_AUTO;
    *known = false;
    return VDC_SIGNALING_AUTO;
}

// The first line of a setter.
std::string configured(const std::string& value)
{
    return "Client configuration: " + value;
}

} // namespace

// The thread object exists from here on, so isRunning can be asked before start; nothing runs
// until start launches it.
VdcController::VdcController() : thread(std::make_unique<Thread>(this, false)) {}

VdcController::~VdcController()
{
    // The event manager's list belongs to the engine thread: touch it only once that has ended.
    if (thread->isRunning()) {
        // The engine may still be using its objects, so neither the listener list nor the engine
        // itself is touched.
        return;
    }
    if (EventManager* events = Subsystems::getEventMgr()) {
        events->removeListener(this);
    }
    // No engine thread shut the engine down: its configuration and log would outlive the stop.
    if (initDone && !engineDone) {
        // Reached when init succeeded but start was never called, or when startClient failed.
        // releaseClient requires that no engine thread runs, which the early return above ensures.
        TessaronClient::instance()->releaseClient();
    }
}

// ---- Life --------------------------------------------------------------------------------------

bool VdcController::init(VdcInitParams* initParams)
{
    // Writes nothing on a first init: debug is silent until initDone is set, as there is no log to
    // write to before initClient has run.
    debug(CLASSNAME, "init", "Init SDK");
    TessaronClient* client = TessaronClient::instance();
    TessaronClient::sdkInit();

    std::string configDir;
    if (initParams->configDir != nullptr && initParams->configDir[0] != '\0') {
        configDir = initParams->configDir;
    } else {
        // A null or empty directory means running without a configuration file. The flag has to be
        // cleared before initClient, which is where the configuration is read.
        client->useConfigFile = false;
    }
    std::string logDir;
    if (initParams->logMode == 2) {
        // Mode 2 is the one that logs to a file; a null directory becomes an empty string, because
        // std::string can't be built from a null pointer.
        logDir = initParams->logDir != nullptr ? initParams->logDir : "";
    } else {
        client->logToFile = false;
    }

    // Lent to clientConfigReady, which initClient calls on this same thread before it returns. The
    // pointer is dropped after success, so the application's structure isn't referred to later.
    params = initParams;
    if (!client->initClient(APP_NAME, configDir, logDir, this)) {
        return false;
    }
    params = nullptr;
    // From here debug may write, and the destructor takes on the duty of releasing the engine if
    // no engine thread does so.
    initDone = true;
    return true;
}

// Sets up where trace output goes while initClient is still at work, so that lines written later
// in the initialisation already follow the chosen mode. Mode 1 hands over the application's log
// callback, mode 0 gives none, and other values, 2 among them, leave the trace settings as they
// are.
void VdcController::clientConfigReady(Config*)
{
    switch (params->logMode) {
    case 1:
        Trace::setLogCallback(params->logCallback);
        Trace::setSilent(true);
        break;
    case 0:
        Trace::setSilent(true);
        break;
    default:
        break;
    }
}

// Kept as an opaque pointer and handed back with each event; started and failed don't carry it.
void VdcController::setUserdata(void* data)
{
    userData = data;
}

// The result says only whether the thread could be launched. Whether the engine came up is told
// later, by started or failed on the callback object, which therefore has to outlive the run.
int VdcController::start(VdcControllerCallback* apiCallbacks)
{
    debug(CLASSNAME, "start", "Start, callback at " + n2s(static_cast<void*>(apiCallbacks)) + " ******************");
    // Both are set before the launch: the new thread may report, or replay events through onEvent,
    // before start has returned.
    callbacks = apiCallbacks;
    running = true;
    return thread->start(Thread::NORMAL) ? 1 : 0;
}

// Body of the engine thread: startClient returns only when the engine has ended or could not
// start, and exactly one of engineDone and engineFailed is set after it.
void VdcController::run(Thread*)
{
    TessaronClient* client = TessaronClient::instance();
    bool ranAndEnded = false;
    try {
        ranAndEnded = client->startClient();
    } catch (...) {
        // An exception counts as a failed start, so that it doesn't leave the thread function and
        // the report below is still made.
        ranAndEnded = false;
    }
    // Set before the report, so that a call made from the failed callback already sees the
    // engine's final state.
    if (ranAndEnded) {
        engineDone = true;
    } else {
        engineFailed = true;
    }
    // The caller of vdcStart waits for one of the two reports, whatever happened.
    if (!startReported) {
        // Also reached when ranAndEnded is true: a stop request during start-up ends startClient
        // normally, yet clientStarted was never called. The application then gets "Failed to start
        // Vdc" with no reason. With a failed start and a reason such as "no socket", the text is
        // "Failed to start Vdc: no socket". It is kept in a member, so the pointer given to the
        // callback stays valid after the call.
        errorText = START_FAILED;
        if (!ranAndEnded && !client->startFailure().empty()) {
            errorText += ": " + client->startFailure();
        }
        debug(CLASSNAME, "run", "ERROR: " + errorText);
        callbacks->failed(errorText.c_str());
    }
}

void VdcController::clientStarted()
{
    debug(CLASSNAME, "clientStarted", "Vdc is started successfully, build: 28.mars-16:40");
    debug(CLASSNAME, "clientStarted", "Not a media-sdk");
    // Registering replays the events raised while the engine came up, before vdcStart returns.
    Subsystems::getEventMgr()->addListener(this);
    // Set before the callback, so that run doesn't add a failed report when the engine ends later.
    startReported = true;
    callbacks->started();
}

void VdcController::clientStopped()
{
    debug(CLASSNAME, "clientStopped", "Vdc is stopped successfully");
}

// Events stop reaching the application as soon as close clears running, though the listener stays
// registered. State and sub-state are converted by number, so the exported enums must keep the
// same values as those of Event. The info text is the event's own string, not a copy.
void VdcController::onEvent(const Event* event)
{
    if (running) {
        callbacks->event(userData, static_cast<VdcEventState>(event->state),
                         static_cast<VdcEventSubState>(event->subState), event->info.c_str());
    }
}

void VdcController::close()
{
    debug(CLASSNAME, "close", "Closing");
    if (!running) {
        // A second close ends here, so stopClient and sdkFini are not repeated.
        debug(CLASSNAME, "close", "Vdc is already closed (or not started), returning...");
        return;
    }
    // Cleared before the stop request, so that events raised during the shutdown are not passed
    // on.
    running = false;
    // Once run has recorded the end of the engine there is nothing left to stop; the thread is
    // still waited for, since it may be busy with its last report.
    if (!engineFailed && !engineDone) {
        TessaronClient::instance()->stopClient(0);
    }
    thread->wait();
    // Counterpart of the sdkInit in init, called only after the engine thread has ended.
    TessaronClient::sdkFini();
}

// Trace line for the life-cycle methods, which name their own component. Unlike firstLine it may
// be called before init is complete, when it does nothing.
void VdcController::debug(const std::string& component, const std::string& method, const std::string& text)
{
    if (!initDone) {
        return;
    }
    // Taken before the tracer is asked anything and held to the end of the method: the engine may
    // be stopping on its own thread and would otherwise delete the tracer in between.
    TessaronClient::ApplicationCall call;
    if (Trace::isOn(TGroup::SDK, TLevel::INFO)) {
        Trace::log(TGroup::SDK, TLevel::INFO, component, method, text);
    }
}

// ---- The common pattern -------------------------------------------------------------------------

bool VdcController::calledOnEngineThread() const
{
    // The thread's own id, not the reactor's: that is set only once start-up is under way, and
    // written by the engine thread without a lock.
    return thread->isRunning() && isEqualThread(thread->getThreadId());
}

// False in three cases: no engine thread exists, as between init and start; the engine failed; or
// the caller is the engine thread, which would wait for itself. In the first case this lets
// settings be changed directly on the application's thread before start.
bool VdcController::handsOver() const
{
    return thread->isRunning() && !engineFailed && !calledOnEngineThread();
}

// Holds its own entry only for the trace; perform takes a new one, so the engine may begin its
// release between the two.
void VdcController::firstLine(int group, const char* operation, const std::string& text)
{
    TessaronClient::ApplicationCall call;
    VDC_TRACE(group, TLevel::INFO, operation, text);
}

// Common path of the calls that need the engine. It returns only after the task has run or been
// refused, which is why a task can be given pointers and references to the caller's variables. The
// entry is held to the end, covering both the direct run and the wait for the configuration.
int VdcController::perform(const char* operation, int failGroup, std::unique_ptr<VdcSdkTask> task, std::string& reply)
{
    // After the shutdown the command handler and the configuration are gone; a call the engine
    // no longer admits would find them going.
    TessaronClient::ApplicationCall call;
    // The task is destroyed without running, reply is left as it was and nothing is traced, so
    // output arguments keep their old values.
    if (engineDone || !call.admitted()) {
        return 0;
    }
    int result = 0;
    if (handsOver()) {
        // Ownership passes with release(), since executeSdkTask deletes the task, a refused one
        // included. In the direct branch the unique_ptr keeps it and deletes it on return.
        result = TessaronClient::instance()->executeSdkTask(task.release(), reply);
    } else if (Subsystems::getCommandHandler() != nullptr) {
        result = task->run(reply); // directly on this thread
    } else {
        // No command handler means there is nothing to carry out the task; the reply is the text
        // for a stopped engine, and result stays 0.
        reply = Commands::NOT_RUNNING;
    }
    // The reply explains a failure and is traced under failGroup, which may differ from the group
    // of the first line: setUser announces itself under SDK and fails under TUNNEL.
    if (result == 0) {
        VDC_TRACE(failGroup, TLevel::INFO, operation, reply);
    }
    // The engine thread hands a change of the settings to their writer and goes on; the
    // application learns of it when the call returns, and finds it in the file then, as it
    // always did. Not on the engine thread (a call from the event callback): it never waits
    // for the disk.
    Config* config = Subsystems::getConfig();
    // Applies to queries and failed tasks as well, because perform doesn't know which tasks change
    // a setting.
    if (config != nullptr && !calledOnEngineThread()) {
        config->waitForSaved();
    }
    return result;
}

// For callers that need only the result; a failure's reply has already been traced by the other
// overload.
int VdcController::perform(const char* operation, int failGroup, std::unique_ptr<VdcSdkTask> task)
{
    std::string reply;
    return perform(operation, failGroup, std::move(task), reply);
}

// ---- Account and servers -------------------------------------------------------------------------

int VdcController::getUser(std::string& text)
{
    firstLine(TGroup::SDK, "getUser", "");
    return perform("getUser", TGroup::SDK, std::make_unique<VdcGetUser>(text));
}

// Neither pointer may be null, as both are turned into std::string; the same holds for the other
// setters that take text.
int VdcController::setUser(const char* userId, const char* password)
{
    // The password never reaches a log line.
    firstLine(TGroup::SDK, "setUser", configured(userId));
    std::string user(userId);
    std::string secret(password);
    return perform("setUser", TGroup::TUNNEL, std::make_unique<VdcSetUser>(user, secret));
}

int VdcController::getProxyServerAddresses(std::string& text)
{
    firstLine(TGroup::SDK, "getProxyServerAddresses", "");
    return perform("getProxyServerAddresses", TGroup::SDK, std::make_unique<VdcGetProxyServerAddresses>(text));
}

int VdcController::setProxyServerAddresses(const char* servers)
{
    std::string list(servers);
    firstLine(TGroup::SDK, "setProxyServerAddresses", configured(list));
    return perform("setProxyServerAddresses", TGroup::SDK, std::make_unique<VdcSetProxyServerAddresses>(list));
}

// ---- Addresses and SIP ---------------------------------------------------------------------------

int VdcController::getLocalIPAddress(std::string& text)
{
    firstLine(TGroup::SDK, "getLocalIPAddress", "");
    return perform("getLocalIPAddress", TGroup::SDK, std::make_unique<VdcGetLocalIPAddress>(text));
}

int VdcController::setLocalIPAddress(const char* address)
{
    std::string value(address);
    firstLine(TGroup::SDK, "setLocalIPAddress", configured(value));
    return perform("setLocalIPAddress", TGroup::SDK, std::make_unique<VdcSetLocalIPAddress>(value));
}

// Works in two steps: a task copies the proxy, PAC and server settings out, then the probe runs
// with those values. The answer 1 means that the settings could be read, not that the probe found
// an address.
int VdcController::findActiveLocalIPAddress(std::string& text)
{
    firstLine(TGroup::SDK, "findActiveLocalIPAddress", "");
    // The settings are the engine thread's; the probe, which may wait on the network, runs
    // on the caller's thread.
    std::string proxy;
    std::string pac;
    std::string servers;
    int result =
        perform("findActiveLocalIPAddress", TGroup::SDK, std::make_unique<VdcGetProbeSettings>(proxy, pac, servers));
    if (result == 0) {
        return 0;
    }
    // The entry taken inside perform ended when it returned, so the probe needs one of its own.
    TessaronClient::ApplicationCall call; // the probe traces too
    text = NetUtil::probeActiveAddress(proxy, pac, servers);
    return 1;
}

int VdcController::getLocalMediaAddress(std::string& text)
{
    firstLine(TGroup::SDK, "getLocalMediaAddress", "");
    return perform("getLocalMediaAddress", TGroup::SDK, std::make_unique<VdcGetLocalMediaAddress>(text));
}

int VdcController::setLocalMediaAddress(const char* address)
{
    std::string value(address);
    firstLine(TGroup::SDK, "setLocalMediaAddress", configured(value));
    return perform("setLocalMediaAddress", TGroup::SDK, std::make_unique<VdcSetLocalMediaAddress>(value));
}

int VdcController::getSipPort(int* port)
{
    firstLine(TGroup::SDK, "getSipPort", "");
    // CmdTask serves number settings in both directions: a query passes the caller's pointer for
    // the result, a setter passes the value, and the operation code tells them apart.
    return perform("getSipPort", TGroup::SDK, std::make_unique<CmdTask>(CmdTask::GET_SIP_PORT, port));
}

int VdcController::setSipPort(int port)
{
    firstLine(TGroup::SDK, "setSipPort", configured(n2s(port)));
    return perform("setSipPort", TGroup::SDK, std::make_unique<CmdTask>(CmdTask::SET_SIP_PORT, port));
}

int VdcController::getAlwaysTunnelMedia(int* on)
{
    firstLine(TGroup::SDK, "getAlwaysTunnelMedia", "");
    return perform("getAlwaysTunnelMedia", TGroup::SDK,
                   std::make_unique<CmdTask>(CmdTask::GET_ALWAYS_TUNNEL_MEDIA, on));
}

int VdcController::setAlwaysTunnelMedia(int on)
{
    firstLine(TGroup::SDK, "setAlwaysTunnelMedia", configured(n2s(on)));
    return perform("setAlwaysTunnelMedia", TGroup::SDK,
                   std::make_unique<CmdTask>(CmdTask::SET_ALWAYS_TUNNEL_MEDIA, on));
}

// The engine answers with a word, which is translated here. An unknown word, say "tls", sets *mode
// to VDC_SIGNALING_AUTO, leaves a SEVERE trace and still returns success; when the query itself
// fails, *mode is not touched.
int VdcController::getSignalingMode(VdcSignalingMode* mode)
{
    firstLine(TGroup::CLI, "getSignalingMode", "");
    std::string text;
    int result = perform("getSignalingMode", TGroup::SDK, std::make_unique<VdcGetSignalingMode>(&text));
    if (result == 0) {
        return 0;
    }
    bool known = true;
    *mode = static_cast<VdcSignalingMode>(signalingModeValue(text, &known));
    if (!known) {
        // Needed for the trace below, since perform has already given up its entry.
        TessaronClient::ApplicationCall call;
        VDC_TRACE(TGroup::SDK, TLevel::SEVERE, "getSignalingMode",
                  "ERROR: Failed to get-signaling-mode from VDC, it returned unknown value = " + text +
                      ", now returning 'auto' to SDK-user !!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    }
    return result;
}

int VdcController::setSignalingMode(VdcSignalingMode mode)
{
    firstLine(TGroup::SDK, "setSignalingMode", configured(n2s(static_cast<int>(mode))));
    const char* text = signalingModeText(mode);
    // An illegal number is refused before a task is made, so the engine never sees it and the
    // stored mode stays as it was.
    if (text == nullptr) {
        TessaronClient::ApplicationCall call;
        VDC_TRACE(TGroup::SDK, TLevel::INFO, "setSignalingMode",
                  "ERROR: Failed to set signaling-mode, illegal input signaling-mode = " + n2s(static_cast<int>(mode)));
        return 0;
    }
    std::string value(text);
    return perform("setSignalingMode", TGroup::SDK, std::make_unique<VdcSetSignalingMode>(value));
}

int VdcController::getLocalTunnelPort(int* port)
{
    firstLine(TGroup::SDK, "getLocalTunnelPort", "");
    return perform("getLocalTunnelPort", TGroup::SDK, std::make_unique<CmdTask>(CmdTask::GET_LOCAL_TUNNEL_PORT, port));
}

int VdcController::getFirewallType(std::string& text)
{
    firstLine(TGroup::SDK, "getFirewallType", "");
    return perform("getFirewallType", TGroup::SDK, std::make_unique<VdcGetFirewallType>(text));
}

// ---- HTTP proxy ----------------------------------------------------------------------------------

int VdcController::getHttpProxySettings(int* autoDetect, int* direct, std::string& address, std::string& pacUrl,
                                        std::string& user)
{
    firstLine(TGroup::SDK, "getHttpProxySettings", "");
    return perform("getHttpProxySettings", TGroup::SDK,
                   std::make_unique<VdcGetHttpProxySettings>(autoDetect, direct, address, pacUrl, user));
}

int VdcController::setHttpProxyDirect()
{
    // There is no value to show, so the trace line is just the "Client configuration: " prefix.
    firstLine(TGroup::SDK, "setHttpProxyDirect", configured(""));
    return perform("setHttpProxyDirect", TGroup::SDK, std::make_unique<VdcSetHttpProxyDirect>());
}

int VdcController::setHttpProxyAutoDetect()
{
    firstLine(TGroup::SDK, "setHttpProxyAutoDetect", configured(""));
    return perform("setHttpProxyAutoDetect", TGroup::SDK, std::make_unique<VdcSetHttpProxyAutoDetect>());
}

int VdcController::setHttpProxyAddress(const char* proxyUrl)
{
    std::string url(proxyUrl);
    // A proxy URL may carry a user name and password. Only the trace line is stripped of them; the
    // task receives the full URL.
    firstLine(TGroup::SDK, "setHttpProxyAddress", configured(HttpUtil::withoutUserInfo(url)));
    return perform("setHttpProxyAddress", TGroup::SDK, std::make_unique<VdcSetHttpProxyAddress>(url));
}

int VdcController::setHttpProxyPAC(const char* pacUrl)
{
    std::string url(pacUrl);
    firstLine(TGroup::SDK, "setHttpProxyPAC", configured(HttpUtil::withoutUserInfo(url)));
    return perform("setHttpProxyPAC", TGroup::SDK, std::make_unique<VdcSetHttpProxyPAC>(url));
}

int VdcController::setHttpProxyCredentials(const char* user, const char* password)
{
    std::string account(user);
    std::string secret(password);
    // The trace shows the account alone; the password goes only into the task.
    firstLine(TGroup::SDK, "setHttpProxyCredentials", configured(account));
    return perform("setHttpProxyCredentials", TGroup::SDK,
                   std::make_unique<VdcSetHttpProxyCredentials>(account, secret));
}

// ---- Engine --------------------------------------------------------------------------------------

int VdcController::setSignalHandlerMask(VdcSignalMask mask)
{
    int value = mask;
    firstLine(TGroup::SDK, "setSignalHandlerMask", configured(n2s(value)));
    return perform("setSignalHandlerMask", TGroup::SDK,
                   std::make_unique<CmdTask>(CmdTask::SET_SIGNAL_HANDLER_MASK, value));
}

int VdcController::setLogLevel(int level)
{
    // With no engine thread the line goes through debug, which keeps quiet before init is
    // complete; otherwise the usual first line is written, without the level.
    if (!thread->isRunning()) {
        debug(CLASSNAME, "setLogLevel", "Set log-level = " + n2s(level));
    } else {
        firstLine(TGroup::SDK, "setLogLevel", "");
    }
    std::string reply;
    // Uses the overload that hands back the reply, because here the result alone doesn't tell
    // success from refusal.
    int result = perform("setLogLevel", TGroup::SDK, std::make_unique<CmdTask>(CmdTask::SET_LOG_LEVEL, level), reply);
    // The command handler keeps its level for a name it refuses and still answers 1; the
    // application hears that nothing was set.
    if (result != 0 && StringUtil::startsWith(reply, Commands::UNKNOWN_LOG_LEVEL)) {
        // A prefix test, so the reply may go on after the fixed text. For example, result 1 with
        // such a reply becomes 0, and the trace below is then the only one, since perform saw a
        // success and wrote none.
        result = 0;
    }
    if (result == 0) {
        TessaronClient::ApplicationCall call;
        VDC_TRACE(TGroup::SDK, TLevel::INFO, "setLogLevel", "ERROR: Failed to set log-level, " + reply);
    }
    return result;
}

// The first line shows the groups as given, without the prefix the other setters use.
int VdcController::setLogGroups(const char* groups)
{
    std::string value(groups);
    firstLine(TGroup::SDK, "setLogGroups", value);
    return perform("setLogGroups", TGroup::SDK, std::make_unique<VdcSetLogGroups>(value));
}

int VdcController::getVersion(std::string& text)
{
    firstLine(TGroup::SDK, "getVersion", "");
    return perform("getVersion", TGroup::SDK, std::make_unique<VdcGetVersion>(text));
}

// ---- Media ---------------------------------------------------------------------------------------

int VdcController::getIceEnabled(int* on)
{
    firstLine(TGroup::CLI, "getIceEnabled", "");
    // The group given to perform matters only for tracing a failure; it doesn't affect how the
    // task runs.
    return perform("getIceEnabled", TGroup::CLI, std::make_unique<CmdTask>(CmdTask::GET_ICE_ENABLED, on));
}

int VdcController::setIceEnabled(int on)
{
    firstLine(TGroup::CLI, "setIceEnabled", configured(n2s(on)));
    return perform("setIceEnabled", TGroup::SDK, std::make_unique<CmdTask>(CmdTask::SET_ICE_ENABLED, on));
}

int VdcController::getStunEnabled(int* on)
{
    firstLine(TGroup::CLI, "getStunEnabled", "");
    return perform("getStunEnabled", TGroup::SDK, std::make_unique<CmdTask>(CmdTask::GET_STUN_ENABLED, on));
}

int VdcController::setStunEnabled(int on)
{
    firstLine(TGroup::CLI, "setStunEnabled", configured(n2s(on)));
    return perform("setStunEnabled", TGroup::SDK, std::make_unique<CmdTask>(CmdTask::SET_STUN_ENABLED, on));
}

int VdcController::getTurnEnabled(int* on)
{
    firstLine(TGroup::CLI, "getTurnEnabled", "");
    return perform("getTurnEnabled", TGroup::SDK, std::make_unique<CmdTask>(CmdTask::GET_TURN_ENABLED, on));
}

int VdcController::setTurnEnabled(int on)
{
    firstLine(TGroup::CLI, "setTurnEnabled", configured(n2s(on)));
    return perform("setTurnEnabled", TGroup::SDK, std::make_unique<CmdTask>(CmdTask::SET_TURN_ENABLED, on));
}

int VdcController::getStunServerAddresses(std::string& text)
{
    firstLine(TGroup::CLI, "getStunServerAddresses", "");
    return perform("getStunServerAddresses", TGroup::SDK, std::make_unique<VdcGetStunServerAddresses>(text));
}

int VdcController::setStunServerAddresses(const char* servers)
{
    std::string list(servers);
    firstLine(TGroup::CLI, "setStunServerAddresses", configured(list));
    return perform("setStunServerAddresses", TGroup::SDK, std::make_unique<VdcSetStunServerAddresses>(list));
}

int VdcController::getTurnServerAddresses(std::string& text)
{
    firstLine(TGroup::CLI, "getTurnServerAddresses", "");
    return perform("getTurnServerAddresses", TGroup::SDK, std::make_unique<VdcGetTurnServerAddresses>(text));
}

int VdcController::setTurnServerAddresses(const char* servers)
{
    std::string list(servers);
    firstLine(TGroup::CLI, "setTurnServerAddresses", configured(list));
    return perform("setTurnServerAddresses", TGroup::SDK, std::make_unique<VdcSetTurnServerAddresses>(list));
}

// ---- Media tunnels -------------------------------------------------------------------------------

int VdcController::getEnableMultiTcpOnAudio(int* on)
{
    firstLine(TGroup::CLI, "getEnableMultiTcpOnAudio", "");
    return perform("getEnableMultiTcpOnAudio", TGroup::SDK,
                   std::make_unique<CmdTask>(CmdTask::GET_ENABLE_MULTI_ON_AUDIO, on));
}

int VdcController::setEnableMultiTcpOnAudio(int on)
{
    firstLine(TGroup::CLI, "setEnableMultiTcpOnAudio", configured(n2s(on)));
    return perform("setEnableMultiTcpOnAudio", TGroup::SDK,
                   std::make_unique<CmdTask>(CmdTask::SET_ENABLE_MULTI_ON_AUDIO, on));
}

int VdcController::getEnableMultiTcpOnVideo(int* on)
{
    firstLine(TGroup::CLI, "getEnableMultiTcpOnVideo", "");
    return perform("getEnableMultiTcpOnVideo", TGroup::SDK,
                   std::make_unique<CmdTask>(CmdTask::GET_ENABLE_MULTI_ON_VIDEO, on));
}

int VdcController::setEnableMultiTcpOnVideo(int on)
{
    firstLine(TGroup::CLI, "setEnableMultiTcpOnVideo", configured(n2s(on)));
    return perform("setEnableMultiTcpOnVideo", TGroup::SDK,
                   std::make_unique<CmdTask>(CmdTask::SET_ENABLE_MULTI_ON_VIDEO, on));
}

// The task writes to a local variable, and *mode is assigned only after success, so the starting
// value MULTI_CONFIG_SERVER is not reported for a failed query.
int VdcController::getMultiTcpConfigMode(VdcMultiTcpConfigMode* mode)
{
    firstLine(TGroup::CLI, "getMultiTcpConfigMode", "");
    MultiConfigMode value = MULTI_CONFIG_SERVER;
    int result = perform("getMultiTcpConfigMode", TGroup::SDK, std::make_unique<VdcGetMultiConfigMode>(&value));
    if (result != 0) {
        *mode = static_cast<VdcMultiTcpConfigMode>(value);
    }
    return result;
}

int VdcController::setMultiTcpConfigMode(VdcMultiTcpConfigMode mode)
{
    firstLine(TGroup::CLI, "setMultiTcpConfigMode", configured(n2s(static_cast<int>(mode))));
    // Converted by number, as in the getter, so the exported enum and MultiConfigMode must keep
    // the same values.
    auto value = static_cast<MultiConfigMode>(static_cast<int>(mode));
    return perform("setMultiTcpConfigMode", TGroup::SDK, std::make_unique<VdcSetMultiConfigMode>(value));
}

// ---- Status and service mode ---------------------------------------------------------------------

int VdcController::getStatus(VdcEventState* state)
{
    Event::EventState value = Event::NOT_RUNNING;
    int result = perform("getStatus", TGroup::SDK, std::make_unique<VdcGetStatus>(&value));
    if (result != 0) {
        *state = static_cast<VdcEventState>(value);
    }
    return result;
}

int VdcController::setServiceMode(bool lock)
{
    // CmdTask carries an int, so true travels as 1 and false as 0.
    int value = lock ? 1 : 0;
    return perform("setServiceMode", TGroup::SDK, std::make_unique<CmdTask>(CmdTask::SET_SERVICE_MODE, value));
}

// The answer comes through the pointer; the return value tells only whether the question could be
// put, so 0 doesn't mean unlocked.
int VdcController::isServiceModeLocked(int* locked)
{
    return perform("isServiceModeLocked", TGroup::SDK,
                   std::make_unique<CmdTask>(CmdTask::IS_SERVICE_MODE_LOCKED, locked));
}
