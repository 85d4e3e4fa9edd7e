#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace sipstack {

class SipStack;

// Runs the stack's reactor on a thread of its own: transports, transactions, timers and the
// hand-over queues all run there.
class StackThread {
public:
    explicit StackThread(SipStack& stack);
    // Shuts the thread down and joins it when it still runs.
    ~StackThread();
    StackThread(const StackThread&) = delete;
    StackThread& operator=(const StackThread&) = delete;

    void run();
    // Asks the thread to end after its current pass; returns at once. Thread-safe.
    void shutdown();
    // Waits up to the limit for the thread to end; true when it has ended (or never ran).
    bool waitForShutdown(int milliseconds);
    bool isRunning() const;

private:
    void loop();

    SipStack& stack_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex endMutex_;
    std::condition_variable endCondition_;
    bool ended_ = false;
};

} // namespace sipstack
