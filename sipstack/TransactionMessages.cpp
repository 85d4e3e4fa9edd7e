#include "sipstack/TransactionMessages.h"

#include "sipstack/OsipSupport.h"
#include "sipstack/SipMessage.h"

namespace sipstack {

osip_message* TransactionMessages::cloneRaw(const SipMessage& message)
{
    return Osip::clone(osip_message_clone, message.message_.get(), "SIP message");
}

osip_message* TransactionMessages::releaseRaw(std::unique_ptr<SipMessage> message)
{
    return message->message_.release();
}

std::unique_ptr<SipMessage> TransactionMessages::fromRaw(const osip_message* raw)
{
    std::unique_ptr<SipMessage> message(new SipMessage());
    message->message_.reset(Osip::clone(osip_message_clone, raw, "SIP message"));
    return message;
}

} // namespace sipstack
