/*
 * Runs a SIP proxy inside the benchmark process and reports its port and the CPU time of its
 * threads. The constructor blocks until run() has started the proxy and published the port and
 * thread ids, so a finished object can be queried at once. run() then drives the reactor until the
 * destructor raises the stop flag and joins.
 */
#pragma once

#include "sip/CProxyImpl.h"
#include "sip/ProxyEngine.h"
#include "thread/TimeValue.h"

#include "ProcessMeasures.h"
#include "Relay.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace benchrelays {

using benchmeasures::cpuSecondsOfThread;
using benchmeasures::threadIds;

// The engine's proxy on a thread of its own (the engine thread), forwarding to the server.
class EngineRelay : public Relay {
public:
    // Set on the engine thread: the settings before the proxy starts, then the started proxy.
    struct Setup {
        std::function<void(siptest::ProxyEngine&)> configure;
        std::function<void(CProxyImpl&)> started;
    };

    explicit EngineRelay(int serverPort, Setup setup = {}) : setup_(std::move(setup))
    {
        // Started in the body, not the initialiser list, because run() uses members declared after
        // thread_.
        thread_ = std::thread([this, serverPort] { run(serverPort); });
        std::unique_lock<std::mutex> lock(mutex_);
        started_.wait(lock, [this] { return ready_; });
    }
    ~EngineRelay() override
    {
        // Must precede the join, which would otherwise wait forever on the loop in run().
        stopping_ = true;
        thread_.join();
    }
    int port() const override { return port_; }
    double cpuSeconds() const override
    {
        double seconds = 0;
        for (int id : threads_) {
            seconds += cpuSecondsOfThread(id);
        }
        return seconds;
    }
    double stackCpuSeconds() const override
    {
        double seconds = 0;
        // Index 0 is the engine thread, so with two ids only the second is counted.
        for (std::size_t i = 1; i < threads_.size(); ++i) {
            seconds += cpuSecondsOfThread(threads_[i]);
        }
        return seconds;
    }

private:
    void run(int serverPort)
    {
        pthread_setname_np(pthread_self(), "engine");
        siptest::ProxyEngine engine;
        (void)engine.config.setProxyServersSipAddress("127.0.0.1:" + std::to_string(serverPort));
        // An empty std::function throws when called, and the default Setup leaves both empty.
        if (setup_.configure) {
            setup_.configure(engine);
        }
        CProxyImpl proxy(&engine.config);
        // Taken just before start(), so that threads already in the process are not charged to the
        // relay.
        const std::set<int> before = threadIds();
        proxy.start();
        if (setup_.started) {
            setup_.started(proxy);
        }
        // The engine thread first, then what the start made: the stack's thread.
        std::vector<int> threads{static_cast<int>(::syscall(SYS_gettid))};
        for (int id : threadIds()) {
            if (before.count(id) == 0) {
                threads.push_back(id);
            }
        }
        {
            // Written once, before ready_ lets the constructor return; the accessors can therefore
            // read without the lock.
            std::lock_guard<std::mutex> lock(mutex_);
            threads_ = threads;
            port_ = proxy.getSipPort();
            ready_ = true;
        }
        started_.notify_all();
        while (!stopping_) {
            // The bounded wait lets the loop recheck stopping_ even when no events arrive.
            TimeValue slice(0, 20000);
            engine.reactor.handle_events(&slice);
        }
        proxy.stop();
    }

    Setup setup_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable started_;
    bool ready_ = false;
    std::atomic<bool> stopping_{false};
    std::vector<int> threads_;
    int port_ = 0;
};

} // namespace benchrelays
