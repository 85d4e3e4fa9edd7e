#pragma once

#include <atomic>
#include <string>

class Commands;
class Config;
class EventManager;
class LogHandler;
class SignalHandler;
class SipManager;
class StunManager;
class TunnelMgr;
class UdpPortManager;

// Where every subsystem reaches the engine's configuration, managers and helpers. Each getter
// answers the engine's current member: null before start-up created it, after shutdown deleted
// it, and while no engine exists. No lock: used on the engine thread, and on the application's
// thread only while the engine thread does not run.
class Subsystems {
public:
    // The engine's top object, seen from the subsystems it builds on: they cannot know its type.
    class Engine {
    public:
        virtual Config* getConfig() const = 0;
        virtual UdpPortManager* getUdpPortManager() const = 0;
        virtual LogHandler* getLogHandler() const = 0;
        virtual TunnelMgr* getTunnelMgr() const = 0;
        virtual SignalHandler* getSignalHandler() const = 0;
        virtual SipManager* getSipMgr() const = 0;
        virtual StunManager* getStunMgr() const = 0;
        virtual EventManager* getEventMgr() const = 0;
        virtual Commands* getCommandHandler() const = 0;
        virtual bool isLocked() const = 0;
        // The local address the engine found active at start-up; empty when none.
        virtual std::string getActiveLocalAddress() const = 0;
        virtual int stopEngine(int exitCode) = 0;

    protected:
        ~Engine() = default;
    };

    // The top object attaches itself when it is made and detaches when it goes.
    static void attach(Engine* engine);
    static void detach(Engine* engine);

    static Config* getConfig();
    static UdpPortManager* getUdpPortManager();
    static LogHandler* getLogHandler();
    static TunnelMgr* getTunnelMgr();
    static SignalHandler* getSignalHandler();
    static SipManager* getSipMgr();
    static StunManager* getStunMgr();
    static EventManager* getEventMgr();
    static Commands* getCommandHandler();
    // True unless service mode has the managers running (so also without an engine).
    static bool isLockedClient();
    // Empty without an engine.
    static std::string getActiveLocalAddress();
    // Asks the engine to stop; answers 0.
    static int shutdown(int exitCode);

private:
    static std::atomic<Engine*> engine;
};
