/*
 * Takes the first INVITE of a call, or the one that starts an ended call anew, and picks the next
 * state. It records the INVITE, sets up the session and decides whether media runs directly
 * between the parties. The INVITE goes on at once, giving Proceeding, if all it needs is ready;
 * otherwise Reserving holds it. Ending also hands its new INVITEs here.
 */
#include "sip/SipUtils.h"
#include "sip/call/CallStates.h"
#include "sipstack/SdpContents.h"
#include "sipstack/SipMessage.h"
#include "util/TLevel.h"

CallState* IdleCallState::handleInvite(CallStateOwner* owner, sipstack::SipMessage* invite, bool fromClient,
                                       InviteHandler* handler)
{
    owner->setInviteHandler(handler);
    owner->setLastInviteCSeq(true, static_cast<unsigned>(invite->cseqSequence()));
    owner->setLastInviteFromClient(fromClient);
    owner->initSession(*invite, fromClient);
    // A client's INVITE is never examined for direct media; the check runs for the other side's
    // alone.
    const bool native = !fromClient && decideDirectMedia(owner, *invite);
    if (sipstack::SdpContents* sdp = sdpOf(*invite)) {
        if (!native) {
            takeOffer(owner, sdp, fromClient);
            if (owner->isConnected() && owner->isAllMediaReserved()) {
                rewriteForOtherSide(owner, sdp, fromClient);
                owner->passOnInvite();
                return Proceeding;
            }
            return Reserving;
        }
        // With direct media the offer is stored but no ports are reserved for it, so only the
        // connection can still hold the INVITE back below.
        owner->storeSdp(sdp, fromClient, true);
        owner->revertNativeMedia(sdp);
    }
    if (owner->isConnected()) {
        owner->passOnInvite();
        return Proceeding;
    }
    return Reserving;
}

// True only when direct media is required, by the Require header or by the header's value. A mere
// preference returns false even if it is granted, so the offer is still taken and media reserved
// as usual.
bool IdleCallState::decideDirectMedia(CallStateOwner* owner, const sipstack::SipMessage& invite) const
{
    if (SipUtils::isRequired(invite, SipUtils::DirectMedia)) {
        owner->setPeerSameLanStatus(CallStateOwner::SL_DIRECT_BY_REQUIRE);
        owner->useDirectMedia(true);
        return true;
    }
    std::string value;
    const std::string* header = directMediaOf(invite, value);
    if (header == nullptr) {
        return false;
    }
    if (*header == SipUtils::directMediaPreferred) {
        if (preferDirectMedia(owner)) {
            owner->setPeerSameLanStatus(CallStateOwner::SL_PEER_PREFERS_DIRECT);
        }
        return false;
    }
    if (*header == SipUtils::directMediaRequired) {
        owner->setPeerSameLanStatus(CallStateOwner::SL_PEER_REQUIRES_DIRECT);
        owner->useDirectMedia(true);
        return true;
    }
    return false;
}

CallState* IdleCallState::forceDown(CallStateOwner*, CallEndReason*, bool)
{
    return this;
}

CallState* IdleCallState::handleBye(CallStateOwner*, sipstack::SipMessage*)
{
    return this;
}

CallState* IdleCallState::mediaChanged(CallStateOwner*)
{
    return this;
}
