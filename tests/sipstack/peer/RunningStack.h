#pragma once

#include "sipstack/SipStack.h"
#include "sipstack/StackThread.h"

#include <chrono>
#include <memory>
#include <string>

namespace sippeer {

class ScriptedTransactionUser;

// A stack started as the proxy starts it: the user registered, UDP and then TCP bound on one
// port of 127.0.0.1, the stack thread running; and stopped as the proxy stops or rebinds it.
class RunningStack {
public:
    // The stack thread is given this long to end.
    static constexpr int SHUTDOWN_WAIT_MS = 300;

    // Port 0: one free for both transports.
    RunningStack(ScriptedTransactionUser& user, unsigned short port = 0);
    ~RunningStack();
    RunningStack(const RunningStack&) = delete;
    RunningStack& operator=(const RunningStack&) = delete;

    // False with error() when the transports could not be bound.
    bool started() const { return thread_ != nullptr; }
    const std::string& error() const { return error_; }
    unsigned short port() const { return port_; }
    sipstack::SipStack& stack() { return *stack_; }

    struct Stopped {
        // The stack thread ended within SHUTDOWN_WAIT_MS.
        bool endedInWait = true;
        // How long waitForShutdown took, and the whole stop with the thread and stack deleted.
        std::chrono::milliseconds waited{0};
        std::chrono::milliseconds took{0};
        // Where the rest of a slow stop went: taking the stack from the user (waits for the
        // user's poll), joining the thread, deleting the stack.
        std::chrono::milliseconds detached{0};
        std::chrono::milliseconds joined{0};
        std::chrono::milliseconds deleted{0};
    };

    // The proxy's stop (the user stays registered and is handed the stack's shutdown) or, with
    // unregisterFirst, its rebind. The user answers through no stack afterwards.
    Stopped stop(bool unregisterFirst = false);

private:
    bool bind(unsigned short port);

    ScriptedTransactionUser& user_;
    std::unique_ptr<sipstack::SipStack> stack_;
    std::unique_ptr<sipstack::StackThread> thread_;
    unsigned short port_ = 0;
    std::string error_;
};

} // namespace sippeer
