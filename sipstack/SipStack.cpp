/*
 * Passes the public calls on to SipStackImpl, which keeps the transports and queues out of the
 * header its users include. Messages given by reference are copied and those given by pointer are
 * moved, so both forms reach the same send with an owned message and an optional destination.
 */
#include "sipstack/SipStack.h"

#include "net/NetUtil.h"
#include "sipstack/KeepAliveMessage.h"
#include "sipstack/SipMessage.h"
#include "sipstack/SipStackImpl.h"
#include "sipstack/TcpTransport.h"
#include "sipstack/Transport.h"

namespace sipstack {

SipStack::SipStack() : SipStack(TcpLimits{}) {}

SipStack::SipStack(const TcpLimits& tcpLimits) : impl_(std::make_unique<SipStackImpl>(tcpLimits)) {}

// Defined here because deleting the implementation needs its complete type, which the header only
// declares.
SipStack::~SipStack() = default;

Transport* SipStack::addTransport(TransportType type, unsigned short port, const std::string& interfaceAddress)
{
    return impl_->addTransport(type, port, interfaceAddress);
}

void SipStack::registerTransactionUser(TransactionUser& user)
{
    impl_->registerTransactionUser(user);
}

void SipStack::unregisterTransactionUser(TransactionUser& user)
{
    impl_->unregisterTransactionUser(user);
}

void SipStack::send(const SipMessage& message)
{
    // The copy is made on the caller's thread, so the caller may change or free its message once
    // this returns. No destination means that the message's own headers decide where it goes.
    impl_->send(std::make_unique<SipMessage>(message), std::nullopt);
}

void SipStack::send(std::unique_ptr<SipMessage> message)
{
    impl_->send(std::move(message), std::nullopt);
}

void SipStack::sendStateless(std::unique_ptr<SipMessage> response)
{
    impl_->sendStateless(std::move(response));
}

void SipStack::sendTo(const SipMessage& request, const Uri& destination)
{
    impl_->send(std::make_unique<SipMessage>(request), destination);
}

void SipStack::sendTo(std::unique_ptr<SipMessage> request, const Uri& destination)
{
    impl_->send(std::move(request), destination);
}

// The keep-alive argument only selects this overload; its content is not read.
void SipStack::sendTo(const KeepAliveMessage&, const std::string& host, int port, TransportType transport)
{
    impl_->sendKeepAlive(host, port, transport);
}

bool SipStack::hasConnection(const std::string& host, int port) const
{
    return impl_->hasConnection(host, port);
}

void SipStack::holdConnection(const std::string& host, int port)
{
    impl_->holdConnection(host, port);
}

void SipStack::releaseConnection(const std::string& host, int port)
{
    impl_->releaseConnection(host, port);
}

void SipStack::shutdown()
{
    impl_->shutdown();
}

std::string SipStack::getHostAddress() const
{
    // Takes nothing from the stack's state, so the addresses its transports are bound to play no
    // part.
    return NetUtil::getHostAddress();
}

std::string SipStack::dump() const
{
    return impl_->dump();
}

std::uint64_t SipStack::shedCount() const
{
    return impl_->shedCount();
}

void SipStack::process(int maxWaitMs)
{
    impl_->process(maxWaitMs);
}

void SipStack::wake()
{
    impl_->wake();
}

void SipStack::setTurned(bool turned)
{
    impl_->setTurned(turned);
}

} // namespace sipstack
