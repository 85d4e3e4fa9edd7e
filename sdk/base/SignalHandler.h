#pragma once

#include "util/AsyncHandler.h"
#include "util/SigHandler.h"

class Reactor;

// The engine's receiver of operating-system signals and of the wake-up events other threads
// send to the engine thread. In signal context it only sends a wake-up datagram; the log line
// and the stop request follow on the engine thread, where taking locks is safe.
class SignalHandler : public SigHandler, public AsyncHandler {
public:
    // Wake-up events. The first two are what other threads send; the rest carry a signal
    // from signal context to the engine thread.
    enum WakeEvent : unsigned {
        RUN_TASK = 1,
        STOP = 2,
        SIGNAL_SIGPIPE = 3,
        SIGNAL_SIGINT = 4,
        SIGNAL_OTHER = 5,
    };

    static const char* const CLASSNAME;

    // Null reactor: the process default.
    explicit SignalHandler(Reactor* reactor);
    ~SignalHandler() override = default;

    void onSignal(int mask) override;
    int onEvent(unsigned int event) override;
};
