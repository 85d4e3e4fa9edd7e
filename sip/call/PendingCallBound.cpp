#include "sip/call/PendingCallBound.h"

#include "sip/ProxyClientTransaction.h"
#include "sip/RegistrationTable.h"
#include "sip/RequestFailedException.h"
#include "sip/call/Call.h"
#include "sip/call/CallEnvironment.h"
#include "sip/call/RetryAfter.h"
#include "sipstack/SipMessage.h"

#include <algorithm>
#include <string>

const char* const PendingCallBound::CLASSNAME = "PendingCallBound";

std::size_t PendingCallBound::perSource(int udpPortRangeSize)
{
    constexpr int pairsPerCall = 2; // audio and video
    constexpr int shareOfPairs = 4;
    return static_cast<std::size_t>(std::max(1, udpPortRangeSize / 2 / pairsPerCall / shareOfPairs));
}

void PendingCallBound::check(const sipstack::SipMessage& invite, const RegistrationTable& registrations,
                             CallEnvironment& environment)
{
    const std::string source = ProxyClientTransaction::senderHost(invite.topVia());
    const std::size_t bound = perSource(environment.settings().udpPortRangeSize);
    const std::size_t waiting =
        registrations.countCalls([&source](const Call& call) { return call.waitsForFirstAnswerFrom(source); });
    if (waiting < bound) {
        return;
    }
    RequestFailedException refusal(503, "Calls from " + source + " waiting for a first answer are at their bound of " +
                                            std::to_string(bound));
    refusal.setRetryAfter(RetryAfter::seconds(environment.random()));
    refusal.setBoundMet();
    throw refusal;
}
