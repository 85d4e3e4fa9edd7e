#pragma once

#include "sdk/base/EntryGate.h"
#include "sdk/core/Subsystems.h"
#include "thread/Mutex.h"
#include "thread/Thread.h"
#include "util/StateMachine.h"

#include <atomic>
#include <memory>
#include <string>

class Barrier;
class CliManager;
class Commands;
class Config;
class EventManager;
class LogHandler;
class Reactor;
class ServiceModeConfigListener;
class SignalHandler;
class SipManager;
class StunManager;
class TessaronClientMonitor;
class Tracer;
class TunnelMgr;
class UdpPortManager;
class VdcSdkTask;

// The engine's top object, one per process: it owns the configuration, the log handler and
// tracer, the event manager, the command handler, the signal handler, the UDP port manager and
// the STUN, tunnel and SIP managers. initClient prepares the engine on the application's
// thread; startClient is the whole life of the engine thread (reactor, start-up, loop,
// shutdown); executeSdkTask and stopClient are how other threads reach it.
class TessaronClient : private Subsystems::Engine {
public:
    enum ServiceModeState { SVM_UNLOCKED = 0, SVM_STOPPING = 1, SVM_LOCKED = 2, SVM_STARTING = 3 };

    static const char* const CLASSNAME;
    // Passes run after the managers stopped, for the work they left behind.
    static constexpr int FINAL_PASSES = 10;

    // An application thread inside an exported-API call may trace at any moment, also while the
    // engine stops by itself: shutdown keeps the tracer and the log handler until every call that
    // holds one of these has left, and a call that comes later finds no tracer to write to.
    class ApplicationCall {
    public:
        ApplicationCall() : entry(instance()->applicationCalls) {}
        // False once the engine has begun to release its configuration and log.
        bool admitted() const { return entry.admitted(); }

    private:
        EntryGate::Entry entry;
    };

    // Created on first use, never deleted.
    static TessaronClient* instance();
    static int sdkInit();
    static int sdkFini();
    static int print_usage();

    // Both true at construction; the controller clears them before initClient.
    bool useConfigFile = true;
    bool logToFile = true;

    // Application's thread, before the engine thread exists.
    bool initClient(const char* name, std::string configDir, std::string logDir, TessaronClientMonitor* monitor);
    // The daemon entry `vdclient [-c config-directory]`: initialises, runs the engine on the
    // calling thread and hands back the process's exit code: the stop request's when the engine
    // ran, 0 after --help, 2 after bad arguments, 1 when the start-up failed. True when it ran.
    bool initClient(int argc, char** argv, int& exitCode);
    enum class CommandLine { RUN, HELP, BAD };
    // HELP after printing the usage on standard output, BAD after printing the error and the
    // usage on standard error.
    CommandLine parseCommandLine(int argc, char** argv);

    // The engine thread: true when the engine ran and shut down (also when a stop request ended
    // the start-up early), false when the wake-up socket or the signal handling could not be set
    // up; nothing else was started then, and startFailure() says why.
    bool startClient();
    std::string startFailure() const { return startFailureReason; }
    // Any thread. A request made while a start-up is under way (from initClient on, and before
    // the first one of the process) ends that start-up before the reactor loop; one made while
    // the engine does not run, between runs, does nothing. Answers 0.
    int stopClient(int exitCode);
    // Runs the task on the engine thread while the caller waits, one task at a time; deletes
    // it. Called on the engine thread itself it runs the task directly. While the engine does
    // not run (not yet up, stopping, ended) the task is refused: result 0, reply "NotRunning".
    int executeSdkTask(VdcSdkTask* task, std::string& reply);
    int executeSdkTask(VdcSdkTask* task);
    // The application's thread, once no engine thread runs and no call uses the engine: ends
    // the run and releases what initClient made, which the engine thread's shutdown releases
    // otherwise (it never ran, or failed to start).
    void releaseClient();

    // Engine thread.
    int onEvent(unsigned int event);
    int sdkEvent();
    bool startSubsystems();
    bool stopSubsystems();
    void probeActiveLocalAddress();
    std::string getActiveLocalAddress() const override { return activeLocalAddress; }
    ServiceModeState getServiceMode() const { return mode.get(); }

    // Any thread: whether the calling thread is the engine thread of the current run.
    bool isEngineThread() const;

private:
    // One of the three managers, held without the engine core depending on its subsystem's
    // headers: install() binds start, stop and delete for the manager's own type.
    class ManagerSlot {
    public:
        explicit ManagerSlot(const char* name) : name(name) {}
        ~ManagerSlot() { destroy(); }
        ManagerSlot(const ManagerSlot&) = delete;
        ManagerSlot& operator=(const ManagerSlot&) = delete;

        template <class Manager>
        void install(Manager* manager)
        {
            destroy();
            object = manager;
            startFn = [](void* m) { static_cast<Manager*>(m)->start(); };
            stopFn = [](void* m) { static_cast<Manager*>(m)->stop(); };
            deleteFn = [](void* m) { delete static_cast<Manager*>(m); };
        }
        template <class Manager>
        Manager* get() const
        {
            return static_cast<Manager*>(object);
        }
        bool exists() const { return object != nullptr; }
        const char* label() const { return name; }
        void start() { startFn(object); }
        void stop() { stopFn(object); }
        void destroy();

    private:
        const char* name;
        void* object = nullptr;
        void (*startFn)(void*) = nullptr;
        void (*stopFn)(void*) = nullptr;
        void (*deleteFn)(void*) = nullptr;
    };

    // What the subsystems reach through Subsystems.
    Config* getConfig() const override { return config.get(); }
    UdpPortManager* getUdpPortManager() const override { return udpPortManager.get(); }
    LogHandler* getLogHandler() const override { return logHandler.get(); }
    TunnelMgr* getTunnelMgr() const override { return tunnelMgr.get<TunnelMgr>(); }
    SignalHandler* getSignalHandler() const override { return signalHandler.get(); }
    SipManager* getSipMgr() const override { return sipMgr.get<SipManager>(); }
    StunManager* getStunMgr() const override { return stunMgr.get<StunManager>(); }
    EventManager* getEventMgr() const override { return eventMgr.get(); }
    Commands* getCommandHandler() const override { return commandHandler.get(); }
    bool isLocked() const override { return !mode.is(SVM_UNLOCKED); }
    int stopEngine(int exitCode) override { return stopClient(exitCode); }

    TessaronClient();

    bool openLogFile(const std::string& logDir);
    void applyLogSettings();
    bool openSignalHandling(Reactor& reactor);
    bool prepareEngine(Reactor& reactor);
    bool clientRunning();
    void reportUnboundPorts() const;
    void createManagers();
    void startCommandLine();
    void stopCommandLine();
    void deleteManagers();
    void shutdownClient();
    void releaseLogAndConfig();
    void releaseEngineThreadObjects();
    void finishDeferredWork();
    void runReactorLoop(Reactor& reactor);
    void closeTaskHandOver(Reactor& reactor);
    bool wake(unsigned int event);
    // A run accepts stop requests from its initClient to the end of its startClient.
    void openRun();
    void closeRun();
    // Whether a stop request has arrived; taken now when one has, so that start-up ends there.
    bool stopArrived();
    void startManager(ManagerSlot& slot);
    void stopManager(ManagerSlot& slot);
    void deleteManager(ManagerSlot& slot);

    static std::atomic<TessaronClient*> client;
    static Mutex cln_mtx;

    std::unique_ptr<Config> config;
    std::unique_ptr<UdpPortManager> udpPortManager;
    std::unique_ptr<LogHandler> logHandler;
    std::unique_ptr<Tracer> tracer;
    ManagerSlot tunnelMgr{"tunnel-mgr"};
    ManagerSlot sipMgr{"sip-mgr"};
    ManagerSlot stunMgr{"stun-mgr"};
    std::unique_ptr<EventManager> eventMgr;
    std::unique_ptr<Commands> commandHandler;
    // The command-line interface: made once the managers exist, gone before they stop.
    std::unique_ptr<CliManager> cliManager;
    std::string programName;
    // Run as the daemon: start-up problems the user must act on go to standard error too.
    bool daemonMode = false;
    std::unique_ptr<SignalHandler> signalHandler;
    std::string activeLocalAddress;
    // Taken on the engine thread: ends the reactor loop.
    std::atomic<bool> stopRequested{false};
    // Asked by any thread, before or while the engine runs; latched until the run ends.
    std::atomic<bool> stopAsked{false};
    std::atomic<bool> runOpen{true};
    std::string startFailureReason;
    StateMachine<ServiceModeState> mode;
    std::atomic<int> exitCode{0};
    std::string configDir;
    TessaronClientMonitor* monitor = nullptr;
    std::unique_ptr<ServiceModeConfigListener> serviceModeListener;

    std::unique_ptr<Mutex> taskMutex;
    std::unique_ptr<Barrier> taskBarrier;
    std::atomic<VdcSdkTask*> currentTask{nullptr};
    int taskResult = 0;
    std::string taskResultText;

    // Guards the wake-up channel against its teardown: other threads only send through the
    // signal handler while wakeupsOpen is set, and the engine thread clears it and deletes the
    // handler under this lock.
    Mutex wakeMutex;
    bool wakeupsOpen = false;
    EntryGate applicationCalls{true};
    std::atomic<bool> engineRunning{false};
    std::atomic<Thread::ThreadId> engineThread{};
};
