#pragma once

#include <atomic>

class SigHandler;

// Installs the process's handlers of SIGPIPE and SIGINT and passes each signal to its one
// subscriber. Subscribing and unsubscribing happen on the engine thread.
class SigManager {
public:
    SigManager() = delete;

    static bool register_handler(int mask, SigHandler* handler);
    static bool unregister_handler(SigHandler* handler) { return unregisterHandler(handler); }
    static bool registerHandler(int bit, SigHandler* handler);
    static bool unregisterHandler(SigHandler* handler);
    // The function installed as the process's handler.
    static void signalHandler(int sig);

    static int sigMask(int sig);
    static int osSignal(int bit);
    static int registeredMask() { return registeredMask_.load(); }

private:
    static const int TABLE_SIZE = 32;
    static std::atomic<int> registeredMask_;
    // Read in signal context: lock-free atomics only.
    static std::atomic<SigHandler*> table_[TABLE_SIZE];
};
