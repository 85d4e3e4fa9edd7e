/*
 * Limits how many media port pairs calls from unregistered senders may hold, per source and for
 * all such senders together. The check derives both limits from the configured UDP port range,
 * adds the pairs an INVITE newly needs to those already held, and throws a 503 when either limit
 * would be passed. It reserves nothing itself.
 */
#include "sip/call/PendingCallBound.h"

#include "sip/RegistrationTable.h"
#include "sip/RequestFailedException.h"
#include "sip/SenderFlow.h"
#include "sip/call/Call.h"
#include "sip/call/CallEnvironment.h"
#include "sip/call/RetryAfter.h"
#include "sipstack/SdpContents.h"
#include "sipstack/SipMessage.h"

#include <algorithm>
#include <string>

const char* const PendingCallBound::CLASSNAME = "PendingCallBound";

namespace {
std::size_t pairsOf(int udpPortRangeSize)
{
    // A pair takes two ports, so an odd one is left over: 101 ports give 50 pairs. A negative size
    // gives 0 instead of wrapping to a huge unsigned value.
    return static_cast<std::size_t>(std::max(0, udpPortRangeSize / 2));
}

[[noreturn]] void refuse(const std::string& text, CallEnvironment& environment)
{
    RequestFailedException refusal(503, text);
    refusal.setRetryAfter(RetryAfter::seconds(environment.random()));
    refusal.setBoundMet();
    throw refusal;
}
} // namespace

std::size_t PendingCallBound::perSource(int udpPortRangeSize)
{
    constexpr std::size_t shareOfPairs = 8;
    // A range of 200 ports has 100 pairs, so one source may hold 12. The minimum of 1 keeps a tiny
    // range from refusing every call.
    return std::max<std::size_t>(1, pairsOf(udpPortRangeSize) / shareOfPairs);
}

std::size_t PendingCallBound::forStrangers(int udpPortRangeSize)
{
    constexpr std::size_t shareOfPairs = 2;
    return std::max<std::size_t>(1, pairsOf(udpPortRangeSize) / shareOfPairs);
}

std::size_t PendingCallBound::pairsOffered(const sipstack::SipMessage& invite)
{
    const sipstack::SdpContents* offer = invite.getSdp();
    if (offer == nullptr) {
        return 1;
    }
    const auto& media = offer->media();
    // In SDP, port 0 marks a medium as not in use, so audio on 4000 with video on 0 needs one
    // pair.
    const auto taken =
        std::count_if(media.begin(), media.end(), [](const sipstack::SdpMedium& medium) { return medium.port() != 0; });
    return std::max<std::size_t>(1, static_cast<std::size_t>(taken));
}

void PendingCallBound::check(const sipstack::SipMessage& invite, const RegistrationTable& registrations,
                             CallEnvironment& environment, std::size_t heldByItsCall)
{
    const std::size_t offered = pairsOffered(invite);
    // An INVITE that needs no more than its call already holds passes without counting, as does
    // one whose flow has a registration.
    if (offered <= heldByItsCall || registrations.findRegistrationOfFlow(invite) != nullptr) {
        return;
    }
    const std::string source = SenderFlow::of(invite).host;
    const int rangeSize = environment.settings().udpPortRangeSize;
    const std::size_t wanted = offered - heldByItsCall;
    std::size_t fromSource = 0;
    // One walk yields both sums: the returned values add up to the strangers' total, while the
    // captured counter collects this source's part. Calls of registered senders add 0.
    const std::size_t fromStrangers = registrations.sumOverCalls([&source, &fromSource](const Call& call) {
        const std::size_t held = call.startedByStranger() ? call.heldPortPairs() : 0;
        fromSource += call.getClientSource() == source ? held : 0;
        return held;
    });
    // Reaching the bound is allowed: with a bound of 12 and 11 held, one more pair passes and two
    // are refused.
    if (fromSource + wanted > perSource(rangeSize)) {
        refuse("Media port pairs of calls from " + source + " without a registration are at their bound of " +
                   std::to_string(perSource(rangeSize)),
               environment);
    }
    if (fromStrangers + wanted > forStrangers(rangeSize)) {
        refuse("Media port pairs of calls from senders without a registration are at their bound of " +
                   std::to_string(forStrangers(rangeSize)),
               environment);
    }
}
