#include "sipstack/peer/RunningStack.h"

#include "sipstack/Transport.h"
#include "sipstack/peer/ScriptedTransactionUser.h"

namespace sippeer {

namespace {

const char* const LOOPBACK = "127.0.0.1";
// A free UDP port can be taken for TCP: a few more tries.
const int BIND_ATTEMPTS = 5;

} // namespace

RunningStack::RunningStack(ScriptedTransactionUser& user, unsigned short port) : user_(user)
{
    for (int attempt = 0; attempt < BIND_ATTEMPTS && !bind(port); ++attempt) {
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

bool RunningStack::stop(bool unregisterFirst)
{
    if (!stack_)
        return true;
    if (unregisterFirst)
        stack_->unregisterTransactionUser(user_);
    stack_->shutdown();
    bool ended = true;
    if (thread_) {
        thread_->shutdown();
        ended = thread_->waitForShutdown(SHUTDOWN_WAIT_MS);
    }
    user_.useStack(nullptr);
    thread_.reset();
    stack_.reset();
    return ended;
}

} // namespace sippeer
