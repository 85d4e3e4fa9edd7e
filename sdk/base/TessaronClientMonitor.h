#pragma once

class Config;

// How the engine's top object reports to its owner (the controller behind the exported API).
class TessaronClientMonitor {
public:
    virtual ~TessaronClientMonitor() = default;
    // On the initialising thread, right after the configuration has been read.
    virtual void clientConfigReady(Config* config) = 0;
    // On the engine thread, when the subsystems are up and before the reactor loop starts.
    virtual void clientStarted() = 0;
    // Never called by the engine.
    virtual void clientStopped() = 0;
};
