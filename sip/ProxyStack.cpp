#include "sip/ProxyStack.h"

#include "net/NetUtil.h"
#include "sipstack/SipStack.h"
#include "sipstack/StackThread.h"
#include "sipstack/TransactionUser.h"
#include "sipstack/Transport.h"
#include "util/Utils.h"

ProxyStack::ProxyStack(sipstack::TransactionUser& user)
    : user_(&user),
      stack_(std::make_unique<sipstack::SipStack>()),
      thread_(std::make_unique<sipstack::StackThread>(*stack_))
{
    stack_->registerTransactionUser(user);
}

ProxyStack::~ProxyStack()
{
    stack_->shutdown();
    thread_->shutdown();
    (void)thread_->waitForShutdown(SHUTDOWN_WAIT_MS);
    // The thread's destructor joins a thread that overran the wait: the stack must not go first.
    thread_.reset();
    stack_.reset();
}

void ProxyStack::detachUser()
{
    if (user_ != nullptr) {
        stack_->unregisterTransactionUser(*user_);
        user_ = nullptr;
    }
}

unsigned short ProxyStack::bind(unsigned short port, const std::string& localAddress)
{
    if (port == 0) {
        return bindRandomPort(localAddress);
    }
    bindBoth(port, localAddress);
    return port;
}

void ProxyStack::startThread()
{
    thread_->run();
}

unsigned short ProxyStack::randomPortCandidate(int draw)
{
    const unsigned candidate = (static_cast<unsigned>(draw) + 1024U) & 0xFBFFU;
    return candidate < 1024U ? 0 : static_cast<unsigned short>(candidate);
}

unsigned short ProxyStack::bindRandomPort(const std::string& localAddress)
{
    // A bad address fails every port alike: say so rather than after 1000 tries.
    if (!localAddress.empty() && !NetUtil::isNumericIpAddress(localAddress.c_str())) {
        throw sipstack::Transport::Exception("Not a numeric local address: " + localAddress);
    }
    for (int attempt = 0; attempt < RANDOM_PORT_ATTEMPTS; ++attempt) {
        const unsigned short candidate = randomPortCandidate(Utils::rand());
        if (candidate == 0) {
            continue;
        }
        try {
            bindBoth(candidate, localAddress);
            return candidate;
        } catch (const sipstack::Transport::Exception&) {
            // Taken: the next candidate.
        }
    }
    throw sipstack::Transport::Exception("Trouble getting random transport ports, 1000 failures");
}

void ProxyStack::bindBoth(unsigned short port, const std::string& localAddress)
{
    // The stack drops the UDP transport again when TCP fails, so a failed port leaves nothing.
    udpTransport_ = stack_->addTransport(sipstack::TransportType::UDP, port, localAddress);
    try {
        tcpTransport_ = stack_->addTransport(sipstack::TransportType::TCP, port, localAddress);
    } catch (...) {
        udpTransport_ = nullptr;
        throw;
    }
}
