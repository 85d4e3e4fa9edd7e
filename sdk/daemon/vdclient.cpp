// The engine as a program: vdclient [-c config-directory]
//
// Runs the engine in the foreground on the main thread until SIGINT, SIGTERM or SIGHUP asks it
// to stop, also while it is still starting; exits with the stop request's code (0), 0 after
// --help, 2 after bad arguments, or 1 after a failed start-up (with the reason on standard error).

#include "sdk/base/TessaronClient.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>

namespace {

// Waits for the stop signals, which every thread of the process keeps blocked, and turns each
// into a stop request. It sleeps in sigwaitinfo until one arrives: no periodic wake-up. A stop
// request made before the engine can take it is kept by the engine for its start-up.
class StopSignalWaiter {
public:
    explicit StopSignalWaiter(const sigset_t& signals) : signals(signals), waiter([this] { wait(); }) {}
    ~StopSignalWaiter()
    {
        // The engine has ended: wake the waiter with a signal of its set, aimed at it alone.
        ending.store(true);
        pthread_kill(waiter.native_handle(), SIGTERM);
        waiter.join();
    }
    StopSignalWaiter(const StopSignalWaiter&) = delete;
    StopSignalWaiter& operator=(const StopSignalWaiter&) = delete;

private:
    void wait()
    {
        while (true) {
            if (sigwaitinfo(&signals, nullptr) < 0) {
                continue; // EINTR
            }
            if (ending.load()) {
                return;
            }
            TessaronClient::instance()->stopClient(0);
        }
    }

    sigset_t signals;
    std::atomic<bool> ending{false};
    std::thread waiter;
};

// Every client, connection and media port holds a descriptor, and the soft limit a shell hands
// down (often 1024) is far below what the system allows the process: take all of it.
void raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
        return;
    }
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::fprintf(stderr, "vdclient: could not raise the descriptor limit from %llu to %llu: %s\n",
                     static_cast<unsigned long long>(before), static_cast<unsigned long long>(limit.rlim_max),
                     std::strerror(errno));
        return;
    }
    std::printf("vdclient: descriptor limit raised from %llu to %llu\n", static_cast<unsigned long long>(before),
                static_cast<unsigned long long>(limit.rlim_cur));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    // Blocked before any thread exists, so that every thread inherits it and only the waiter
    // receives these. Programs the engine starts get a clean mask of their own.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    raiseDescriptorLimit();

    TessaronClient::sdkInit(); // seeds the generator that picks ports, as for a host of the library
    int exitCode = 1;
    {
        StopSignalWaiter waiter(stopSignals);
        (void)TessaronClient::instance()->initClient(argc, argv, exitCode);
    }
    TessaronClient::sdkFini();
    return exitCode;
}
