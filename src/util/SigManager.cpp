/*
 * Routes SIGINT and SIGPIPE from the operating system to subscribers held in a table indexed by
 * signal number. Registration fills the table slot, installs the process handler and then records
 * the signal's bit in registeredMask_; the installed handler looks the slot up again when the
 * signal arrives. Unregistration puts the default action back before it empties the slot.
 */
#include "util/SigManager.h"

#include "util/SigHandler.h"
#include "util/TraceFunctor.h"

#include <cerrno>
#include <csignal>

// An atomic built on a lock could deadlock when the signal interrupts the thread that holds it.
static_assert(std::atomic<SigHandler*>::is_always_lock_free, "signal handlers need lock-free atomics");

namespace {
const char* const CLASSNAME = "SigHandler";
const char* const METHOD = "handle_signal";

// C linkage suits the function pointer that sigaction takes.
extern "C" void onProcessSignal(int sig)
{
    SigManager::signalHandler(sig);
}
} // namespace

std::atomic<int> SigManager::registeredMask_{0};
std::atomic<SigHandler*> SigManager::table_[SigManager::TABLE_SIZE];

int SigManager::sigMask(int sig)
{
    if (sig == SIGINT)
        return SigHandler::SIG_INT;
    if (sig == SIGPIPE)
        return SigHandler::SIG_PIPE;
    return 0;
}

// The inverse of sigMask; 0 stands for a bit with no signal behind it.
int SigManager::osSignal(int bit)
{
    if (bit == SigHandler::SIG_PIPE)
        return SIGPIPE;
    if (bit == SigHandler::SIG_INT)
        return SIGINT;
    return 0;
}

bool SigManager::register_handler(int mask, SigHandler* handler)
{
    // One taken signal refuses the whole request before anything changes: mask 3 fails while
    // SIGINT alone is registered.
    if ((mask & registeredMask_.load()) != 0)
        return false;
    if (mask & SigHandler::SIG_INT) {
        if (!registerHandler(SigHandler::SIG_INT, handler)) {
            VDC_TRACE(TGroup::NONE, TLevel::SEVERE, METHOD, "Could not register SIGINT handler");
            return false;
        }
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, METHOD, "SIGINT handler registered");
    }
    if (mask & SigHandler::SIG_PIPE) {
        if (!registerHandler(SigHandler::SIG_PIPE, handler)) {
            VDC_TRACE(TGroup::NONE, TLevel::SEVERE, METHOD, "Could not register SIGPIPE handler");
            return false;
        }
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, METHOD, "SIGPIPE handler registered");
    }
    return true;
}

bool SigManager::registerHandler(int bit, SigHandler* handler)
{
    if (registeredMask_.load() == 0)
        for (auto& entry : table_)
            entry.store(nullptr);
    int sig = osSignal(bit);
    if (sig == 0)
        return false;
    // The subscriber is in place before the first signal can arrive.
    table_[sig].store(handler);
    struct sigaction action {};
    action.sa_handler = onProcessSignal;
    sigemptyset(&action.sa_mask);
    // Restartable system calls such as read resume after the handler instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    if (sigaction(sig, &action, nullptr) != 0) {
        table_[sig].store(nullptr);
        return false;
    }
    // The bit is set last, so a failed installation leaves the signal free for another attempt.
    registeredMask_ |= bit;
    return true;
}

bool SigManager::unregisterHandler(SigHandler* handler)
{
    // One handler may hold both signals, so the scan goes on after a match.
    for (int sig = 0; sig < TABLE_SIZE; ++sig) {
        if (table_[sig].load() != handler)
            continue;
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        struct sigaction replaced {};
        sigaction(sig, &fallback, &replaced);
        if (replaced.sa_handler != onProcessSignal)
            return false;
        table_[sig].store(nullptr);
        registeredMask_ &= ~sigMask(sig);
    }
    return true;
}

void SigManager::signalHandler(int sig)
{
    if (sig < 0 || sig >= TABLE_SIZE)
        return;
    // onSignal may make calls that change errno.
    int savedErrno = errno; // the interrupted code may be about to read it
    if (SigHandler* handler = table_[sig].load())
        handler->onSignal(sigMask(sig));
    errno = savedErrno;
}
