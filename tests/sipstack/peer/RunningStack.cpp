#include "sipstack/peer/RunningStack.h"

#include "sipstack/Transport.h"
#include "sipstack/peer/ScriptedTransactionUser.h"
#include "support/PortBlock.h"

namespace sippeer {

namespace {

const char* const LOOPBACK = "127.0.0.1";
// A reserved port may still be held by a process that does not reserve: a few more tries.
const int BIND_ATTEMPTS = 20;

template <typename Step>
std::chrono::milliseconds timed(Step step)
{
    const auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

} // namespace

RunningStack::RunningStack(ScriptedTransactionUser& user, unsigned short port) : user_(user)
{
    for (int attempt = 0; attempt < BIND_ATTEMPTS; ++attempt) {
        // Reserved for the program's life, as tests stop a stack and bind its port again; a port
        // picked at random could be one another test program reserved and is about to bind.
        if (bind(port != 0 ? port : static_cast<unsigned short>(testsupport::reservedPort())))
            break;
        if (port != 0)
            return;
    }
    if (port_ == 0)
        return;
    user_.useStack(stack_.get());
    thread_ = std::make_unique<sipstack::StackThread>(*stack_);
    thread_->run();
}

RunningStack::~RunningStack()
{
    stop();
}

bool RunningStack::bind(unsigned short port)
{
    stack_ = std::make_unique<sipstack::SipStack>();
    stack_->registerTransactionUser(user_);
    try {
        const unsigned short bound = stack_->addTransport(sipstack::TransportType::UDP, port, LOOPBACK)->port();
        stack_->addTransport(sipstack::TransportType::TCP, bound, LOOPBACK);
        port_ = bound;
        return true;
    } catch (const sipstack::Transport::Exception& e) {
        error_ = e.what();
        stack_.reset();
        return false;
    }
}

RunningStack::Stopped RunningStack::stop(bool unregisterFirst)
{
    using Clock = std::chrono::steady_clock;
    Stopped stopped;
    if (!stack_)
        return stopped;
    const Clock::time_point start = Clock::now();
    if (unregisterFirst)
        stack_->unregisterTransactionUser(user_);
    stack_->shutdown();
    if (thread_) {
        thread_->shutdown();
        const Clock::time_point waiting = Clock::now();
        stopped.endedInWait = thread_->waitForShutdown(SHUTDOWN_WAIT_MS);
        stopped.waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - waiting);
    }
    stopped.detached = timed([this] { user_.useStack(nullptr); });
    stopped.joined = timed([this] { thread_.reset(); });
    stopped.deleted = timed([this] { stack_.reset(); });
    stopped.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return stopped;
}

} // namespace sippeer
