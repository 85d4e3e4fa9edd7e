// The engine as a program: vdclient [-c config-directory]
//
// Runs the engine in the foreground on the main thread until SIGINT or SIGTERM asks it to stop;
// exits with the stop request's code (0), or 1 after bad arguments or a failed start-up.

#include "sdk/base/TessaronClient.h"

#include <atomic>
#include <csignal>
#include <ctime>
#include <thread>

namespace {

// Waits for SIGINT and SIGTERM, which every thread of the process keeps blocked, and turns
// them into a stop request. The request is repeated until the engine has taken it, so a signal
// that arrives while the engine is still coming up is not lost.
class StopSignalWaiter {
public:
    explicit StopSignalWaiter(const sigset_t& signals) : signals(signals), waiter([this] { wait(); }) {}
    ~StopSignalWaiter()
    {
        done = true;
        waiter.join();
    }

private:
    void wait()
    {
        bool stopWanted = false;
        const timespec poll{0, 100 * 1000 * 1000};
        while (!done) {
            if (sigtimedwait(&signals, nullptr, &poll) > 0) {
                stopWanted = true;
            }
            if (stopWanted) {
                TessaronClient::instance()->stopClient(0);
            }
        }
    }

    sigset_t signals;
    std::atomic<bool> done{false};
    std::thread waiter;
};

} // namespace

int main(int argc, char** argv)
{
    // Blocked before any thread exists, so that every thread inherits it and only the waiter
    // receives these two.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    int exitCode = 1;
    bool ran = false;
    {
        StopSignalWaiter waiter(stopSignals);
        ran = TessaronClient::instance()->initClient(argc, argv, exitCode);
    }
    return ran ? exitCode : 1;
}
