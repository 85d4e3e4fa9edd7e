#include "sipstack/StackThread.h"

#include "sipstack/SipStack.h"

#include <pthread.h>

#include <chrono>

namespace sipstack {

namespace {
// The longest pass: shutdown() and every command wake the stack and its timers end a pass, so
// this only bounds a missed wake-up; an idle stack sleeps through it.
constexpr int passMilliseconds = 60000;
} // namespace

StackThread::StackThread(SipStack& stack) : stack_(stack) {}

StackThread::~StackThread()
{
    shutdown();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void StackThread::run()
{
    if (thread_.joinable()) {
        return;
    }
    stopping_ = false;
    {
        std::lock_guard<std::mutex> lock(endMutex_);
        ended_ = false;
    }
    stack_.setTurned(true);
    thread_ = std::thread([this] { loop(); });
}

void StackThread::shutdown()
{
    stopping_ = true;
    stack_.wake();
}

bool StackThread::waitForShutdown(int milliseconds)
{
    std::unique_lock<std::mutex> lock(endMutex_);
    if (!thread_.joinable()) {
        return true;
    }
    if (!endCondition_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return ended_; })) {
        return false;
    }
    lock.unlock();
    thread_.join();
    return true;
}

bool StackThread::isRunning() const
{
    std::lock_guard<std::mutex> lock(endMutex_);
    return thread_.joinable() && !ended_;
}

void StackThread::loop()
{
    // Named for ps, top and profilers.
    pthread_setname_np(pthread_self(), "sipstack");
    while (!stopping_) {
        stack_.process(passMilliseconds);
    }
    // What was asked before the shutdown (the stack's own shutdown among it) is still done.
    stack_.process(0);
    stack_.setTurned(false);
    {
        std::lock_guard<std::mutex> lock(endMutex_);
        ended_ = true;
    }
    endCondition_.notify_all();
}

} // namespace sipstack
