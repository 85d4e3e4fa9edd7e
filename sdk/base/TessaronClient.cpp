/*
 * Runs the engine's whole life: initClient reads the settings and sets up the log, then
 * startClient makes the calling thread the engine thread, creates the managers, serves the reactor
 * and takes everything down again before it returns. Other threads reach the engine through
 * stopClient and executeSdkTask, which leave a flag or a task in shared members and wake the
 * reactor; the event comes back through onEvent. wakeMutex guards the wake-up channel, taskMutex
 * the single task slot, and mode records whether the managers are running.
 */
#include "sdk/base/TessaronClient.h"

#include "cli/CliManager.h"
#include "net/NetUtil.h"
#include "net/SslManager.h"
#include "net/TcpConnection.h"
#include "proxy/PacScriptEngine.h"
#include "sdk/base/Commands.h"
#include "sdk/base/FirstRunHint.h"
#include "sdk/base/ServiceModeConfigListener.h"
#include "sdk/base/SignalHandler.h"
#include "sdk/base/TessaronClientMonitor.h"
#include "sdk/base/VdcSdkTask.h"
#include "sdk/core/Config.h"
#include "sdk/core/EventManager.h"
#include "sdk/core/UdpPortManager.h"
#include "sip/SipManager.h"
#include "stun/StunManager.h"
#include "thread/Barrier.h"
#include "thread/Guard.h"
#include "thread/TimeValue.h"
#include "tunnel/LanUtil.h"
#include "tunnel/TunnelMgr.h"
#include "tunnel/base/TunnelConfig.h"
#include "util/LogHandler.h"
#include "util/NumberFormat.h"
#include "util/Qox.h"
#include "util/Reactor.h"
#include "util/StringUtil.h"
#include "util/SystemInfo.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TimeoutListener.h"
#include "util/Timer.h"
#include "util/TraceFunctor.h"
#include "util/Utils.h"
#include "util/VdcReactor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using Trace = TraceFunctor<TraceWrapper>;

const char* const TessaronClient::CLASSNAME = "TessaronClient";
std::atomic<TessaronClient*> TessaronClient::client{nullptr};
Mutex TessaronClient::cln_mtx;

namespace {

const char* const LOG_BASE_NAME = "vdclient";
const int LOG_QUEUE_BYTES = 64000;
const int LOG_MAX_FILE_BYTES = 4194304;
const int WORKING_DIRECTORY_SIZE = 200;
const char* serviceModeName(TessaronClient::ServiceModeState mode)
{
    switch (mode) {
    case TessaronClient::SVM_UNLOCKED:
        return "SVM_UNLOCKED";
    case TessaronClient::SVM_STOPPING:
        return "SVM_STOPPING";
    case TessaronClient::SVM_LOCKED:
        return "SVM_LOCKED";
    case TessaronClient::SVM_STARTING:
        return "SVM_STARTING";
    }
    return "UNKNOWN";
}

std::string trimmed(std::string text)
{
    StringUtil::trim(text);
    return text;
}

} // namespace

// The pointer is cleared after deletion, so destroying an empty slot, or the same slot twice, does
// nothing.
void TessaronClient::ManagerSlot::destroy()
{
    if (object != nullptr) {
        deleteFn(object);
        object = nullptr;
    }
}

// ---- Instance --------------------------------------------------------------------------------

TessaronClient::TessaronClient()
    : mode(SVM_LOCKED, serviceModeName,
           {{SVM_LOCKED, SVM_STARTING},
            {SVM_STARTING, SVM_UNLOCKED},
            {SVM_UNLOCKED, SVM_STOPPING},
            {SVM_STOPPING, SVM_LOCKED}},
           TGroup::SDK, CLASSNAME)
{
    Subsystems::attach(this);
}

// Double-checked creation: the acquire load lets later calls skip the mutex, and the release store
// publishes the object only after its constructor has finished. The second look under the mutex
// keeps two first callers from each creating an instance.
TessaronClient* TessaronClient::instance()
{
    TessaronClient* existing = client.load(std::memory_order_acquire);
    if (existing == nullptr) {
        Guard guard(cln_mtx);
        existing = client.load(std::memory_order_relaxed);
        if (existing == nullptr) {
            existing = new TessaronClient();
            client.store(existing, std::memory_order_release);
        }
    }
    return existing;
}

int TessaronClient::sdkInit()
{
    return qox::init();
}

int TessaronClient::sdkFini()
{
    return qox::end();
}

// ---- Initialisation --------------------------------------------------------------------------

bool TessaronClient::initClient(const char* name, std::string dir, std::string logDir,
                                TessaronClientMonitor* clientMonitor)
{
    // Opened before anything else, since stopClient ignores requests outside a run. Each failure
    // return below closes the run again.
    openRun();
    taskMutex = std::make_unique<Mutex>(0);
    // Two parties meet at the barrier: the thread that hands over a task and the engine thread
    // that runs it.
    taskBarrier = std::make_unique<Barrier>(2);
    stopRequested = false;
    startFailureReason.clear();
    applicationCalls.open();
    configDir = std::move(dir);
    programName = name != nullptr ? name : "";
    monitor = clientMonitor;
    // Whatever an earlier, failed initialisation left behind goes now.
    commandHandler.reset();
    config.reset();
    // Taken down from user to used: the default logger points to the tracer, and the tracer was
    // built on the log handler. The rebuild below goes the other way round.
    qox::set_default_logger(nullptr);
    tracer.reset();
    logHandler.reset();

    logHandler = std::make_unique<LogHandler>(name, true, false);
    tracer = std::make_unique<Tracer>(logHandler.get());
    qox::set_default_logger(tracer.get());

    char workingDirectory[WORKING_DIRECTORY_SIZE];
    // The working directory must be readable even when a configuration directory was given;
    // failing here ends the initialisation.
    if (Utils::getcwd(workingDirectory, WORKING_DIRECTORY_SIZE) == nullptr) {
        std::printf("ERROR: Could not determine working directory \n");
        closeRun();
        return false;
    }
    if (configDir.empty()) {
        configDir = workingDirectory;
    }

    config = std::make_unique<Config>(!useConfigFile);
    if (!config->initializeConfig(configDir)) {
        std::fprintf(stderr, "ERROR: Failed to read configuration from file '%s'\n",
                     config->getConfigFilename().c_str());
        if (!config->getLoadError().empty()) {
            std::fprintf(stderr, "ERROR: %s\n", config->getLoadError().c_str());
        }
        closeRun();
        return false;
    }
    // The monitor is called before the log settings are read below, so a change it makes to them
    // still takes effect.
    if (monitor != nullptr) {
        monitor->clientConfigReady(config.get());
    }
    if (!config->getConfigFilename().empty()) {
        std::fprintf(stderr, "Reading configuration from %s\n", config->getConfigFilename().c_str());
    }
    if (const std::string hint = FirstRunHint::missingSettings(*config); !hint.empty()) {
        std::fprintf(stderr, "%s\n", hint.c_str());
    }

    applyLogSettings();
    // The include list wins: the exclude list is looked at only if the include list is empty after
    // trimming, so a setting of blanks counts as none.
    std::string groups = trimmed(config->getLogGroupsInclude());
    if (!groups.empty()) {
        Trace::setLogGroupsInclude(groups);
    } else {
        Trace::setLogGroupsExclude(trimmed(config->getLogGroupsExclude()));
    }
    std::string level = trimmed(config->getLogLevel());
    Trace::setLogLevel(level);

    // The queue, size and file-count settings were applied above, before the file is opened.
    if (logToFile && !openLogFile(logDir)) {
        closeRun();
        return false;
    }
    VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "initClient",
              "From config, log-groups = '" + groups + "', log-level = '" + level + "'");
    config->logKeptWarnings(); // made while reading the file, before there was a log to take them
    SystemInfo::init();        // the dump shows the host and system names
    config->dump(logHandler.get());
    VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "initClient", "Starting VD client at " + Utils::getDateTimeAsString());

    commandHandler = std::make_unique<Commands>(config.get());
    return true;
}

void TessaronClient::applyLogSettings()
{
    // The file settings matter only when a log file is in use; screen and syslog output are set
    // either way.
    if (logToFile) {
        logHandler->setLogQueueSize(config->getLogQueueSize());
        logHandler->setSyncLogging(config->isSyncLogging());
        // The setting is multiplied by 1024 to give bytes: 4096 becomes 4194304.
        logHandler->setMaxLogfileSize(config->getMaxLogFileSize() * 1024);
        logHandler->setFilesToKeep(config->getMaxNumLogFiles());
    }
    logHandler->setPrintToScreen(config->getPrintToScreen());
    logHandler->setUseSyslog(config->isLoggingToSyslog());
}

bool TessaronClient::openLogFile(const std::string& logDir)
{
    const char separator = Utils::getDirSeparator();
    // Three sources in order: the caller's directory, the one Config finds for the configuration
    // directory, and last a "logs" folder inside the configuration directory.
    std::string dir = logDir;
    if (dir.empty()) {
        dir = Config::getLogDirStatic(configDir);
    }
    if (dir.empty()) {
        dir = configDir + separator + "logs";
    }
    // dir cannot be empty here, as the last fallback ends in "logs", so back() is valid. The
    // separator is added only if missing, because the message below joins directory and name
    // directly.
    if (dir.back() != separator) {
        dir += separator;
    }
    if (!logHandler->open(dir, LOG_BASE_NAME, LOG_QUEUE_BYTES, LOG_MAX_FILE_BYTES)) {
        std::fprintf(stderr, "ERROR: Could not create logfile '%s%s'\n", dir.c_str(), LOG_BASE_NAME);
        return false;
    }
    std::fprintf(stderr, "Logging to file: %s\n", logHandler->logFilename());
    return true;
}

// ---- The engine thread -----------------------------------------------------------------------

bool TessaronClient::startClient()
{
    VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "startClient", "Main thread id = " + n2s(Thread::getCurrentThreadId()));
    // The reactor lives on this stack frame, so VdcReactor::instance is cleared on both ways out,
    // and the signal handler built on the reactor is deleted before the frame ends.
    Reactor reactor;
    VdcReactor::instance = &reactor;
    if (!openSignalHandling(reactor)) {
        signalHandler.reset();
        VdcReactor::instance = nullptr;
        closeRun();
        return false;
    }
    VdcReactor::reactorThreadId = Thread::getCurrentThreadId();
    // Stored before engineRunning is set, because isEngineThread() trusts the id once that flag is
    // true.
    engineThread = Thread::getCurrentThreadId();
    engineRunning = true;

    // The three tests run in this order and stop at the first false one. The last catches a
    // request that came while clientRunning() was at work. A stop during start-up skips the loop
    // but takes the same way down, and still returns true: false means only that signal handling
    // could not be opened.
    if (prepareEngine(reactor) && clientRunning() && !stopArrived()) {
        reportUnboundPorts();
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "startClient", "Entering reactor loop");
        if (monitor != nullptr) {
            monitor->clientStarted();
        }
        runReactorLoop(reactor);
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "startClient", "Reactor loop finished");
    } else {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "startClient", "Stop requested during start-up");
    }
    // The hand-over closes first, so a task already under way still finds the managers alive and
    // no new one can arrive while they are deleted. The run closes last, once nothing of it is
    // left.
    closeTaskHandOver(reactor);
    shutdownClient();
    releaseEngineThreadObjects();
    VdcReactor::instance = nullptr;
    closeRun();
    return true;
}

bool TessaronClient::openSignalHandling(Reactor& reactor)
{
    // Stop requests, SDK tasks and signals all reach the engine thread through the wake-up
    // socket: without it nothing could stop the engine once it runs.
    signalHandler = std::make_unique<SignalHandler>(&reactor);
    if (!signalHandler->canNotify()) {
        int error = signalHandler->notifierError();
        Trace::logIdErr(CLASSNAME, "startClient", "", "Could not open the wake-up socket: ", error);
        startFailureReason = "Could not open the wake-up socket: " + Trace::getError(error, false);
        return false;
    }
    signalHandler->setSignalHandlerMask(SigHandler::SIG_PIPE);
    if (!signalHandler->open()) {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "startClient", "Could not register signal handlers");
        startFailureReason = "Could not register signal handlers";
        return false;
    }
    // Stop requests and tasks sent from now on wait in the wake-up channel for the loop.
    Guard guard(wakeMutex);
    // wake() reads this flag and signalHandler under the same mutex. Until it is set, a stop
    // request is only recorded in stopAsked, and tasks are refused.
    wakeupsOpen = true;
    return true;
}

// Everything of start-up up to the subsystems; false when a stop request ended it.
bool TessaronClient::prepareEngine(Reactor& reactor)
{
    // A request made before the wake-up channel opened sent no event, so start-up has to look at
    // the flag itself.
    if (stopArrived()) {
        return false;
    }
    config->printConfig();
    TcpConnection::setSndBufSize(config->getTcpSendBufferSize());
    std::string roots = config->getTrustedRootFile();
    // Made when the first TLS connection asks: a connect that takes no TLS road never waits for them.
    SslManager::prepareSslContext(config->getTcpSendBufferSize(), Config::mediaDebug, nullptr, nullptr,
                                  roots.empty() ? nullptr : roots.c_str());
    udpPortManager = std::make_unique<UdpPortManager>();
    if (config->getPrintToScreen() && config->isLoggingToSyslog()) {
        std::fprintf(stderr, "Logging to syslog\n");
    }
    if (logToFile) {
        Reactor* engineReactor = &reactor;
        // The flush timer needs a reactor, which does not exist yet when initClient opens the log.
        logHandler->startFlushTimer(engineReactor);
    }
    return true;
}

void TessaronClient::releaseEngineThreadObjects()
{
    udpPortManager.reset();
    {
        // Holding wakeMutex keeps another thread from being inside wake() with the handler while
        // it is deleted; later calls find it null and return false.
        Guard guard(wakeMutex);
        signalHandler.reset();
    }
    SslManager::deleteSslContext();
    // The same-LAN probe is made again on first use, so a second engine start gets a fresh one.
    LanUtil::cleanup();
    TunnelConfig::cleanup();
    // Cleared last: until here a task started on this thread counts as coming from the engine
    // thread and runs directly instead of waiting for itself.
    engineRunning = false;
}

void TessaronClient::runReactorLoop(Reactor& reactor)
{
    // stopRequested is read between passes, so the pass that handles the STOP event is finished
    // before the loop ends. A failed pass is logged and the loop goes on.
    while (!stopRequested) {
        if (reactor.handle_events(nullptr) == -1) {
            Trace::logErr(CLASSNAME, "startClient", "HandleEvents");
        }
    }
}

void TessaronClient::closeTaskHandOver(Reactor& reactor)
{
    {
        Guard guard(wakeMutex);
        wakeupsOpen = false;
    }
    // A caller whose wake-up went out before the channel closed waits at the barrier while
    // holding the task mutex: keep serving the reactor until its task has run.
    while (taskMutex->tryacquire() != 0) {
        TimeValue tick(0, 10000);
        reactor.handle_events(&tick);
    }
    // Released at once, so that callers who come later can get in, have their wake-up refused and
    // return with NOT_RUNNING instead of blocking.
    taskMutex->release();
}

// The middle of start-up; false when a stop request ended it before the subsystems started.
bool TessaronClient::clientRunning()
{
    if (stopArrived()) {
        return false;
    }
    probeActiveLocalAddress();
    VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "clientRunning", "Active local-address = " + activeLocalAddress);
    // Checked again after the address probe, before any manager exists that would have to be taken
    // down.
    if (stopArrived()) {
        return false;
    }
    eventMgr = std::make_unique<EventManager>(config.get());
    createManagers();
    eventMgr->start();
    // A locked client still gets its managers, created but not started, and mode stays SVM_LOCKED.
    // Unlocking later only has to start them through the listener added below.
    if (config->getClientLocked()) {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "clientRunning", "VDC is locked, not starting subsystems.");
    } else {
        startSubsystems();
    }
    serviceModeListener = std::make_unique<ServiceModeConfigListener>();
    config->addListener(serviceModeListener.get());
    // Comes last, because commands can reach the managers, which must exist by then.
    // shutdownClient stops the command line first for the same reason.
    startCommandLine();
    return true;
}

// A daemon started from a terminal whose ports are taken must not look healthy there while the
// reason sits only in its log.
void TessaronClient::reportUnboundPorts() const
{
    if (!daemonMode) {
        return;
    }
    const SipManager* sip = sipMgr.get<SipManager>();
    // Port 0 counts as a failure only while unlocked: a locked client has not started its SIP
    // manager. In test-tunnel mode there is no SIP manager and the pointer is null.
    if (sip != nullptr && mode.is(SVM_UNLOCKED) && sip->getSipPort() == 0) {
        std::fprintf(stderr, "ERROR: Could not listen for SIP on port %u: it is taken or not allowed (see the log)\n",
                     config->getLocalSipPort());
    }
    if (cliManager && !cliManager->isListening()) {
        std::fprintf(stderr, "ERROR: Could not listen for commands on %s:%u: it is taken or not allowed (see the log)\n",
                     config->getCliAddress().c_str(), config->getCliPort());
    }
}

void TessaronClient::startCommandLine()
{
    cliManager = std::make_unique<CliManager>(config.get(), commandHandler.get(), programName);
    cliManager->start();
}

void TessaronClient::stopCommandLine()
{
    if (cliManager) {
        cliManager->stop();
        cliManager.reset();
    }
}

void TessaronClient::createManagers()
{
    // Slots left empty in test-tunnel mode are not an error: starting, stopping and deleting them
    // just logs "No" and the label.
    tunnelMgr.install(new TunnelMgr());
    // Test-tunnel mode exercises the tunnel alone: no STUN, no SIP proxy.
    if (!config->getTestTunnel()) {
        stunMgr.install(new StunManager(config.get()));
        sipMgr.install(new SipManager(config.get()));
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "clientRunning", "Socks is disabled by compilation");
    }
}

void TessaronClient::startManager(ManagerSlot& slot)
{
    if (slot.exists()) {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "startSubsystems", std::string("Starting ") + slot.label());
        slot.start();
    } else {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "startSubsystems", std::string("No ") + slot.label());
    }
}

void TessaronClient::stopManager(ManagerSlot& slot)
{
    if (slot.exists()) {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "stopSubsystems", std::string("Stopping ") + slot.label());
        slot.stop();
    } else {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "stopSubsystems", std::string("No ") + slot.label());
    }
}

void TessaronClient::deleteManager(ManagerSlot& slot)
{
    VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "deleteSubsystems",
              std::string(slot.exists() ? "Delete " : "No ") + slot.label());
    slot.destroy();
}

bool TessaronClient::startSubsystems()
{
    // The transition table given to mode is a ring: locked, starting, unlocked, stopping and back
    // to locked. Starting is therefore listed only from SVM_LOCKED, and stopping only from
    // SVM_UNLOCKED.
    mode.moveTo(SVM_STARTING);
    VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "startSubsystems",
              "=================== starting subsystems ===============");
    startManager(stunMgr);
    startManager(tunnelMgr);
    startManager(sipMgr);
    mode.moveTo(SVM_UNLOCKED);
    VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "startSubsystems",
              "=================== subsystems now started ===========");
    return true;
}

bool TessaronClient::stopSubsystems()
{
    mode.moveTo(SVM_STOPPING);
    VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "stopSubsystems",
              "=================== stopping subsystems ===============");
    // Stopped in the reverse of the starting order: SIP was started last, after STUN and the
    // tunnel, and so goes first.
    stopManager(sipMgr);
    stopManager(tunnelMgr);
    stopManager(stunMgr);
    mode.moveTo(SVM_LOCKED);
    return true;
}

void TessaronClient::deleteManagers()
{
    // Only deletes, so running managers must have been stopped before. Empty slots and null
    // pointers are fine, as after a start-up that ended before anything was created.
    deleteManager(sipMgr);
    deleteManager(tunnelMgr);
    deleteManager(stunMgr);
    commandHandler.reset();
    eventMgr.reset();
}

void TessaronClient::probeActiveLocalAddress()
{
    std::vector<std::string> addresses = NetUtil::getIPAddresses();
    VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "probeActiveLocalAddress",
              "Number of interfaces is " + n2s(addresses.size()));
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "probeActiveLocalAddress",
                  "Interface[" + n2s(i) + "] = " + addresses[i]);
    }

    // The probe gets the HTTP proxy, the proxy script URL and the tunnel servers from the
    // configuration, so its answer can change with those settings. The interface list above serves
    // only the log.
    activeLocalAddress = NetUtil::probeActiveAddress(config->getHttpProxyAddress(), config->getProxyAutoConfigUrl(),
                                                     config->getProxyServerAddresses());
    // An empty answer or the loopback address counts as a failed probe and leads to the search
    // below.
    if (!activeLocalAddress.empty() && activeLocalAddress != "127.0.0.1") {
        return;
    }
    VDC_TRACE(TGroup::NONE, TLevel::WARNING, "probeActiveLocalAddress",
              "WARNING: Failed to resove local-address, received " + activeLocalAddress + ", trying other method");
    for (const std::string& address : NetUtil::getIPAddresses()) {
        // The first address in the list wins that does not start with "0", is not loopback and
        // passes the validity check. If none does, activeLocalAddress keeps the failed probe's
        // answer, so callers may find it empty or loopback.
        if (!StringUtil::startsWith(address, "0") && !NetUtil::isLoopbackAddress(address) &&
            NetUtil::isValidAddress(address.c_str())) {
            activeLocalAddress = address;
            return;
        }
    }
    VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "probeActiveLocalAddress",
              "ERROR: Failed to resove local-address with NetUtil as well");
}

void TessaronClient::shutdownClient()
{
    VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "stopClient", "Stopping VD Client with exitcode = " + n2s(exitCode.load()));
    VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "stopClient", "Thread id = " + n2s(Thread::getCurrentThreadId()));
    stopCommandLine(); // its commands reach the managers
    if (serviceModeListener) {
        // Removed before the managers stop, so that a configuration change can no longer start
        // them again. It must also leave the list before it is deleted, because the configuration
        // holds a plain pointer to it.
        config->removeListener(serviceModeListener.get());
        serviceModeListener.reset();
    }
    // In SVM_LOCKED the managers are already stopped or were never started, so there is nothing to
    // stop and no work left over from stopping.
    if (mode.is(SVM_UNLOCKED)) {
        stopSubsystems();
        finishDeferredWork();
    }
    if (eventMgr) {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "stopClient", "Stopping event-mgr");
        // An exception from the event manager is logged and dropped, so that the deletions and the
        // release of the log below still happen.
        try {
            eventMgr->stop();
        } catch (...) {
            VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "stopClient", "ERROR: Failed to stop event-mgr");
        }
    }
    deleteManagers();

    VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "stopClient", "Stopping QOX");
    // Last, since every step above writes to the log and several use the configuration.
    releaseLogAndConfig();
}

// What the stopped managers left for a later pass runs now, since the engine runs no loop after
// this: failure notices of the registrations' last requests, and the calls, media sessions and
// sockets they end, each deleted a pass after the one that finished it. Bounded, as a chain of
// such work is a few passes long.
void TessaronClient::finishDeferredWork()
{
    Reactor* reactor = Reactor::instance();
    if (reactor == nullptr) {
        return;
    }
    for (int pass = 0; pass < FINAL_PASSES; ++pass) {
        // A zero wait makes a pass handle only what is ready now, so these passes do not hold up
        // the shutdown when nothing is pending.
        TimeValue noWait(0, 0);
        reactor->handle_events(&noWait);
    }
}

void TessaronClient::releaseLogAndConfig()
{
    qox::set_default_logger(nullptr);
    // Calls still inside may be using the log or the configuration, so the gate closes and empties
    // before either is deleted. A thread that is itself inside applicationCalls must not get here,
    // or it would wait for itself. Running this twice is harmless: the gate is already empty and
    // the pointers are null.
    applicationCalls.close();
    applicationCalls.waitUntilEmpty();
    if (config) {
        // Written while the log still takes the line of a write that failed.
        config->writeConfigFile();
        config->waitForSaved();
    }
    tracer.reset();
    logHandler.reset(); // writes what is still queued
    config.reset();     // ends the settings' writer
}

void TessaronClient::releaseClient()
{
    closeRun();
    commandHandler.reset(); // works on the configuration
    releaseLogAndConfig();
}

// ---- Other threads ---------------------------------------------------------------------------

bool TessaronClient::isEngineThread() const
{
    // The flag is tested first because the stored id means nothing before the engine runs, and
    // after it ends the system may give the same id to another thread.
    return engineRunning && pthread_equal(engineThread.load(), Thread::getCurrentThreadId()) != 0;
}

bool TessaronClient::wake(unsigned int event)
{
    Guard guard(wakeMutex);
    // False means no event was sent: the channel is not open yet, is already closed, or the send
    // failed. The mutex stays held during notify() so the handler cannot be deleted under it.
    return wakeupsOpen && signalHandler && signalHandler->notify(event);
}

int TessaronClient::stopClient(int code)
{
    // Outside a run, or once the engine thread has taken up a stop, the request is ignored and the
    // exit code stays as it is.
    if (stopRequested || !runOpen) {
        return 0;
    }
    // Set before stopAsked, so that the engine thread finds the code in place when it sees the
    // request.
    exitCode = code;
    // The engine thread may be inside a PAC script, which would hold the stop up for its budget.
    // Raised before the stop is marked: a run that ends and a new one that opens in between clear
    // both, so a late flag cannot outlive the stop it was raised for.
    PacScriptEngine::interruptEvaluations();
    stopAsked = true;
    wake(SignalHandler::STOP); // not yet possible early in start-up: the latch is checked there
    return 0;
}

void TessaronClient::openRun()
{
    // The exchange is true only for the call that really opens the run. Calling this again in an
    // open run keeps a stop already requested.
    if (!runOpen.exchange(true)) {
        stopAsked = false; // a request between runs is not for this one
        PacScriptEngine::allowEvaluations();
    }
}

void TessaronClient::closeRun()
{
    // Cleared first, so that a stopClient call from here on returns early; then the leftovers of
    // the old run are wiped, including the interrupt that would cut short later script
    // evaluations.
    runOpen = false;
    stopAsked = false;
    PacScriptEngine::allowEvaluations();
}

bool TessaronClient::stopArrived()
{
    // Turns a request from another thread into the engine's own stopRequested. Start-up calls this
    // between its steps because no loop is running yet to deliver the STOP event.
    if (stopAsked) {
        stopRequested = true;
    }
    return stopRequested;
}

int TessaronClient::executeSdkTask(VdcSdkTask* task)
{
    std::string reply;
    return executeSdkTask(task, reply);
}

int TessaronClient::executeSdkTask(VdcSdkTask* task, std::string& reply)
{
    // The task belongs to this call from here on and is deleted on every way out, including when
    // it is refused, so callers must not use it afterwards.
    std::unique_ptr<VdcSdkTask> owned(task);
    if (isEngineThread()) {
        // Waiting for ourselves would never end.
        return owned->run(reply);
    }
    // The mutex is made by initClient, so without it there has been no run yet.
    if (!taskMutex) {
        reply = Commands::NOT_RUNNING;
        return 0;
    }
    // One caller at a time: the task slot, the result members and the barrier are shared, and a
    // second caller would mix its answer with the first one's. The mutex is held until the result
    // has been copied.
    Guard guard(*taskMutex);
    // Stored before the wake-up, so that sdkEvent finds the task when the event arrives.
    currentTask.store(task, std::memory_order_release);
    if (!wake(SignalHandler::RUN_TASK)) {
        currentTask.store(nullptr, std::memory_order_relaxed);
        reply = Commands::NOT_RUNNING;
        return 0;
    }
    // The engine thread writes the result before it meets this barrier, so both members are
    // complete once the wait returns.
    taskBarrier->wait();
    reply = taskResultText;
    int result = taskResult;
    // Cleared before the task is deleted at the end of this function, so that a stray event cannot
    // run a deleted task.
    currentTask.store(nullptr, std::memory_order_relaxed);
    return result;
}

int TessaronClient::onEvent(unsigned int event)
{
    switch (event) {
    case SignalHandler::RUN_TASK:
        return sdkEvent();
    case SignalHandler::STOP:
        // Only marks the stop; the loop in runReactorLoop sees it after the current pass.
        stopRequested = true;
        return 0;
    default:
        return 0;
    }
}

int TessaronClient::sdkEvent()
{
    VdcSdkTask* task = currentTask.load(std::memory_order_acquire);
    // With no task waiting, the barrier must be left alone: the engine thread would wait there for
    // a partner that does not come.
    if (task == nullptr) {
        return 0;
    }
    taskResultText.clear();
    try {
        taskResult = task->run(taskResultText);
    } catch (...) {
        // The caller waits at the barrier: it must be met whatever the task did.
        taskResult = 0;
        taskResultText = "ERROR: task failed";
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "sdkEvent", "ERROR: SDK task threw an exception");
    }
    // The task must not be touched after this: the caller is released here and deletes it.
    taskBarrier->wait();
    return 0;
}

// ---- The daemon entry ------------------------------------------------------------------------

int TessaronClient::print_usage()
{
    std::fprintf(stderr, "\nusage: vdclient [-c config-directory]\n\n\n");
    return 0;
}

namespace {

bool asksForHelp(const char* argument)
{
    return std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0;
}

// What is wrong with an argument where a switch is expected; empty when it is -c or -C.
std::string switchError(const char* argument)
{
    if (argument[0] != '-') {
        return std::string("error: too many args, starting with '") + argument + "'.";
    }
    // Only the first character after the dash is compared. A lone "-" has the terminating zero
    // there and is reported as an unknown switch.
    if (argument[1] != 'c' && argument[1] != 'C') {
        return std::string("error: unknown switch '") + argument + "'";
    }
    return {};
}

} // namespace

TessaronClient::CommandLine TessaronClient::parseCommandLine(int argc, char** argv)
{
    // Help is looked for in all arguments before anything is parsed, so "-c dir --help" prints the
    // usage and leaves configDir alone.
    for (int i = 1; i < argc; ++i) {
        if (asksForHelp(argv[i])) {
            std::printf("usage: vdclient [-c config-directory]\n");
            return CommandLine::HELP;
        }
    }
    // A lone directory may be given without the switch; anything starting with '-' is a switch.
    if (argc == 2 && argv[1][0] != '-') {
        configDir = argv[1];
        return CommandLine::RUN;
    }
    // Arguments are taken in pairs of switch and directory, and the last pair wins: "-c a -c b"
    // uses b. A wrong switch is reported before a missing directory, and "-c" alone fails because
    // index 2 is not below argc.
    for (int i = 1; i < argc; i += 2) {
        std::string error = switchError(argv[i]);
        if (error.empty() && i + 1 >= argc) {
            error = "error: -c switch must be followed by the path to the configuration directory";
        }
        if (!error.empty()) {
            std::fprintf(stderr, "%s\n\n", error.c_str());
            print_usage();
            return CommandLine::BAD;
        }
        configDir = argv[i + 1];
    }
    return CommandLine::RUN;
}

bool TessaronClient::initClient(int argc, char** argv, int& code)
{
    configDir.clear();
    // The exit code starts as 1 for failures further down; help changes it to 0, a bad command
    // line to 2, and a finished run to the code given to stopClient.
    code = 1;
    switch (parseCommandLine(argc, argv)) {
    case CommandLine::HELP:
        code = 0;
        return false;
    case CommandLine::BAD:
        code = 2;
        return false;
    case CommandLine::RUN:
        break;
    }
    std::fprintf(stderr, "TessaronClient(%s) ", "VDC");
    daemonMode = true;
    if (configDir.empty()) {
        // The daemon's home, like the tray program's: $HOME/.tessaron.
        if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
            configDir = std::string(home) + Utils::getDirSeparator() + ".tessaron";
        }
    }
    // Without a HOME value configDir is still empty here; the other initClient then uses the
    // working directory.
    if (!configDir.empty() && !Utils::dirExists(configDir)) {
        Utils::createDir(configDir);
    }

    bool ok = initClient(argv[0], configDir, "", nullptr);
    if (ok && config->getH323Enabled() && config->getIsH323Zrqb()) {
        std::fprintf(stderr, "Running in ZRQB mode\n ");
        const char* shownName = config->getH46018Servers().empty() ? "ZRQBsrv" : "H460travsrv";
        // Overwrites the program name in place, limited to its old length so that nothing behind
        // it is touched and its final zero stays. Over "vdclient", 8 characters, "H460travsrv" is
        // cut to "H460trav", while "ZRQBsrv" fits and is padded with one zero.
        std::strncpy(argv[0], shownName, std::strlen(argv[0]));
    }
    if (ok) {
        // Blocks until the engine has ended. On success the log and the configuration are gone by
        // then, so nothing after this may use them.
        ok = startClient();
        if (ok) {
            code = exitCode;
        } else {
            code = 1;
            std::fprintf(stderr, "ERROR: Could not start the engine: %s\n", startFailureReason.c_str());
        }
    }
    if (!ok) {
        // Needed only after a failure, as a finished run has already released both in
        // shutdownClient.
        releaseLogAndConfig(); // writes the lines still queued for the log
    }
    return ok;
}
