#pragma once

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
// answers the top object's current member: null before start-up created it and after shutdown
// deleted it. No lock: used on the engine thread, and on the application's thread only while
// the engine thread does not run.
class Subsystems {
public:
    static Config* getConfig();
    static UdpPortManager* getUdpPortManager();
    static LogHandler* getLogHandler();
    static TunnelMgr* getTunnelMgr();
    static SignalHandler* getSignalHandler();
    static SipManager* getSipMgr();
    static StunManager* getStunMgr();
    static EventManager* getEventMgr();
    static Commands* getCommandHandler();
    // True unless service mode has the managers running.
    static bool isLockedClient();
    // Asks the engine to stop; answers 0.
    static int shutdown(int exitCode);
};
