/*
 * Drives one SIP dialog as a state machine: an event goes to the current state, which works
 * through the call's operations and returns the next state, and moveTo makes the change if the
 * table of moves allows it. An SDP kept by storeSdp waits there until passOnInvite or
 * passOnResponse hands it to the invite handler. Timers come back through onTimeout with a token,
 * and media sessions, keyed by media name, report reservation, changes and failures as further
 * events. The SDP, the invite handler and the held transactions are plain pointers, so they must
 * be forgotten here before their objects go.
 */
#include "sip/call/Call.h"

#include "media/CompoundMediaSession.h"
#include "media/MediaSession.h"
#include "sdk/core/CallEndReason.h"
#include "sip/CProxy.h"
#include "sip/SipUtils.h"
#include "sip/UdpRegistration.h"
#include "sip/call/CachedTransactionWorker.h"
#include "sip/call/CallEnvironment.h"
#include "sip/call/CallState.h"
#include "sip/call/CallStateMoves.h"
#include "sip/call/CallTransaction.h"
#include "sip/call/DeferredDelete.h"
#include "sip/call/InviteHandler.h"
#include "sipstack/Log.h"
#include "sipstack/SdpContents.h"
#include "sipstack/SipMessage.h"
#include "util/NumberFormat.h"
#include "util/QoxAssert.h"
#include "util/StringUtil.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

#include <algorithm>

const char* const Call::CLASSNAME = "Call";
const char* const Call::AUDIO = "audio";
const char* const Call::VIDEO = "video";
const char* const Call::RTCP = "rtcp";

namespace {
constexpr int AUTHENTICATION_MS = 15000;
constexpr int ACK_FROM_CLIENT_MS = 10000;
constexpr int ACK_FROM_REMOTE_MS = 30000;
constexpr int REINVITE_SENDING_MS = 20;

// The direct-media header value a status gives; null for none.
const std::string* directMediaValue(std::string_view value)
{
    // Static, because the caller gets a pointer to the string and hands it on to the invite
    // handler after this function has returned.
    static const std::string preferred(SipUtils::directMediaPreferred);
    static const std::string required(SipUtils::directMediaRequired);
    static const std::string accepted(SipUtils::directMediaAccepted);
    static const std::string rejected(SipUtils::directMediaRejected);
    for (const std::string* text : {&preferred, &required, &accepted, &rejected}) {
        if (*text == value) {
            return text;
        }
    }
    return nullptr;
}
} // namespace

Call::CallTimer::CallTimer(Call& call, std::intptr_t token, int ms, const char* name)
    : call(call),
      token(token),
      wait(call.environment.clock().startWait(*this, ms, name))
{
}

void Call::CallTimer::onTimeout(const void*)
{
    // The token travels as a pointer value and is cast back in Call::onTimeout, never
    // dereferenced. The call may destroy this timer before it returns, so nothing here may touch a
    // member afterwards.
    call.onTimeout(reinterpret_cast<const void*>(token));
}

Call::Call(const std::string& callId, UdpRegistration* registration, CProxy* proxy, CallEnvironment* environment)
    : registration(registration),
      proxy(proxy),
      environment(environment != nullptr ? *environment : CallEnvironment::engine()),
      state(CallState::Idle),
      callIdentifier(callId)
{
}

// The states close the media before a call ends; what is still open when it goes is closed here.
Call::~Call()
{
    closeMedia(CallEndReason::NORMAL);
    detachTransactions();
}

// A transaction that outlives its call must not reach it; a held one that no map or dispatcher
// holds ends with the call.
void Call::detachTransactions()
{
    std::vector<CallTransaction*> held;
    // Both the list and the handler pointer are emptied before the first release, so a transaction
    // that calls back to be forgotten finds nothing left to change while the loop runs.
    held.swap(cachedTransactions);
    InviteHandler* handler = inviteHandler;
    inviteHandler = nullptr;
    for (CallTransaction* transaction : held) {
        transaction->releaseFromCall();
    }
    if (auto* transaction = dynamic_cast<CallTransaction*>(handler);
        transaction != nullptr && std::find(held.begin(), held.end(), transaction) == held.end()) {
        transaction->releaseFromCall();
    }
}

void Call::forgetInviteHandler(const InviteHandler* handler)
{
    // A handler that goes late must not clear its successor, hence the comparison.
    if (inviteHandler == handler) {
        inviteHandler = nullptr;
    }
}

void Call::forgetSdp(const sipstack::SdpContents* sdp)
{
    if (sdp != nullptr && lastSdp == sdp) {
        lastSdp = nullptr;
    }
}

void Call::passOnInvite()
{
    // The SDP is withheld only for direct media without ICE, whereas passOnResponse withholds it
    // for direct media in either case. In this class isUsingDirectMedia is false, so the stored
    // SDP goes out unless a subclass overrides that.
    const sipstack::SdpContents* sdp = isUsingDirectMedia() && !isUsingIce() ? nullptr : lastSdp;
    const std::string* directMedia = nullptr;
    if (sameLanStatus == SL_SAME_LAN) {
        directMedia = directMediaValue(SipUtils::directMediaPreferred);
    } else if (sameLanStatus == SL_DIRECT_MEDIA) {
        directMedia = directMediaValue(SipUtils::directMediaRequired);
    }
    // Cleared before the handler runs, and also when there is none, so a stored SDP is passed on
    // once at most and the borrowed pointer does not linger.
    lastSdp = nullptr;
    if (inviteHandler != nullptr) {
        inviteHandler->passOnInvite(sdp, directMedia);
    }
}

void Call::passOnResponse()
{
    const sipstack::SdpContents* sdp = isUsingDirectMedia() ? nullptr : lastSdp;
    const std::string* directMedia = nullptr;
    // An answer names a refusal where an offer stays silent: SL_NO_DIRECT_MEDIA gives the rejected
    // value here but null in passOnInvite. Both statuses that favour direct media give the same
    // accepted value, and an unknown or probing status gives null.
    if (sameLanStatus == SL_SAME_LAN || sameLanStatus == SL_DIRECT_MEDIA) {
        directMedia = directMediaValue(SipUtils::directMediaAccepted);
    } else if (sameLanStatus == SL_NO_DIRECT_MEDIA) {
        directMedia = directMediaValue(SipUtils::directMediaRejected);
    }
    lastSdp = nullptr;
    if (inviteHandler != nullptr) {
        inviteHandler->passOnResponse(sdp, directMedia);
    }
}

bool Call::isAllMediaReserved()
{
    // A session that failed as it started is not in the map, so without the second test the others
    // could pass for complete before that failure is handled. With no sessions and no failures the
    // answer is true.
    if (sameLanStatus == SL_PROBING || !startFailures.empty()) {
        return false;
    }
    return std::all_of(mediaSessions.begin(), mediaSessions.end(),
                       [](const auto& entry) { return entry.second->isReserved(); });
}

void Call::initSession(const sipstack::SipMessage& request, bool localIsCaller)
{
    localUserIsCaller = localIsCaller;
    callerAddr = request.from();
    calleeAddr = request.to();
    remoteUser = localIsCaller ? request.to().uri().getAor() : request.from().uri().getAor();
    // Requests back to the caller follow the Record-Route entries in the order received, with the
    // Contact as the final target, so it goes last. Without a Contact the route ends at the last
    // recorded entry.
    callerRoute = request.recordRoutes();
    const std::vector<sipstack::NameAddr> contacts = request.contacts();
    if (!contacts.empty()) {
        callerRoute.push_back(contacts.front());
    }
    // Must come before the trace below, which reads the role through isUsingIce.
    decideIceRole(request.getSdp());
    const std::string localTag = localIsCaller ? " (local)" : "";
    VDC_TRACE(TGroup::SIP, TLevel::MAIN, "initSession", callIdentifier,
              "New call " + callIdentifier + " from " + callerAddr.uri().getAor() + localTag + " to " +
                  calleeAddr.uri().getAor() + (isUsingIce() ? ", " : ", NOT ") + " using ICE.");
}

void Call::probeSameLan(const std::string&, int)
{
    // No probe is made here: the status goes straight to its final value, so isAllMediaReserved is
    // not held up by SL_PROBING.
    sameLanStatus = SL_NO_DIRECT_MEDIA;
}

void Call::callAccepted(const sipstack::SipMessage& response)
{
    calleeAddr = response.to();
    takeCalleeRoute(response);
    // ICE needs both ends. When the local user called and the answer shows no support, the role
    // drops to 0, which turns isUsingIce false for the rest of the call's decisions.
    if (localUserIsCaller && iceRole != 0 && supportsIce(response.getSdp()) == 0) {
        iceRole = 0;
    }
    // Methods add up over repeated acceptances and duplicates stay; calledSupports looks for one
    // match, so they do not change its answer.
    for (const std::string& method : response.tokens(sipstack::TokenHeader::Allow)) {
        calleeAllows.push_back(method);
    }
}

// The called party's route: its Record-Route entries up to the proxy's own, reversed, then its
// Contact.
void Call::takeCalleeRoute(const sipstack::SipMessage& response)
{
    // Built afresh, so that a further accepted response replaces the route instead of lengthening
    // it.
    calleeRoute.clear();
    const sipstack::Uri& own = proxy->getOwnUri();
    for (const sipstack::NameAddr& entry : response.recordRoutes()) {
        sipstack::Uri uri = entry.uri();
        // The proxy's own entry may carry the lr parameter while its own URI does not, so it is
        // compared both with and without it.
        sipstack::Uri bare = uri;
        bare.removeParam("lr");
        if (uri == own || bare == own) {
            break;
        }
        // Inserting at the front does the reversing. For recorded entries A, B, own, C the route
        // becomes A, then B A, and the loop stops at own; C lies on the caller's side of the proxy
        // and must not appear in a route to the called party.
        calleeRoute.insert(calleeRoute.begin(), entry);
    }
    const std::vector<sipstack::NameAddr> contacts = response.contacts();
    if (!contacts.empty()) {
        calleeRoute.push_back(contacts.front());
    }
}

void Call::storeSdp(sipstack::SdpContents* sdp, bool fromClient, bool isOffer)
{
    // This pointer leads into a message the call does not own, and forgetSdp must clear it before
    // that message goes. The client's SDP is copied below because it is kept beyond the message. A
    // null SDP still counts as processed and leaves the earlier client copy in place.
    lastSdp = sdp;
    lastSdpFromClient = fromClient;
    lastSdpIsOffer = isOffer;
    processedSdp = true;
    if (fromClient && sdp != nullptr) {
        clientSdp = std::make_unique<sipstack::SdpContents>(*sdp);
    }
}

void Call::sendCancel()
{
    if (inviteHandler == nullptr) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "sendCancel", callIdentifier,
                  "Have no ongoing InviteHandler, can't sent Cancel...");
        return;
    }
    inviteHandler->sendCancel();
}

void Call::reject(int code)
{
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "reject", callIdentifier, "Gonna reject with " + n2s(code));
    if (inviteHandler == nullptr) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "reject", callIdentifier,
                  "ERROR! Can't reject when I've got no invite transaction!");
        return;
    }
    inviteHandler->reject(code, std::string());
}

void Call::prepareClose()
{
    for (const auto& entry : mediaSessions) {
        entry.second->prepareClose();
    }
}

// A closed session ends itself; the call forgets it before closing, so that a report it makes
// on the way finds it gone.
void Call::closeMedia(CallEndReason* reason)
{
    std::map<std::string, MediaSession*> closing;
    closing.swap(mediaSessions);
    for (const auto& entry : closing) {
        entry.second->close(reason);
    }
}

void Call::callEnded(CallEndReason* reason)
{
    VDC_TRACE(TGroup::SIP, TLevel::MAIN, "callEnded", callIdentifier,
              "Call ended(" + (reason != nullptr ? reason->toString() : std::string("null")) + "): " + toString());
    // The registration's call table owns this call, so the end is reported there by Call-ID and
    // nothing is deleted here.
    registration->callEnded(callIdentifier);
}

void Call::cancelModifications()
{
    // Names are collected first and each is looked up again, because a session may report back
    // into the call while it cancels and so change the map, which could invalidate an iterator
    // held across the loop.
    std::vector<std::string> names;
    for (const auto& entry : mediaSessions) {
        names.push_back(entry.first);
    }
    for (const std::string& name : names) {
        const auto found = mediaSessions.find(name);
        if (found == mediaSessions.end()) {
            continue;
        }
        MediaSession* session = found->second;
        session->cancelModifications();
        if (!session->isActive()) {
            mediaSessions.erase(name);
        }
    }
}

// The handler may be the transaction whose processing called the state: it goes on a later pass.
void Call::deleteInviteHandler()
{
    // If the handler does not come out of the request map, the call neither deletes nor forgets
    // it. Only after a successful removal is the deletion up to the call.
    if (inviteHandler == nullptr || !inviteHandler->removeFromRequestMap()) {
        return;
    }
    InviteHandler* handler = inviteHandler;
    // Cleared before the handler is deleted or queued, so the call holds no pointer to an object
    // on its way out.
    inviteHandler = nullptr;
    if (endingForGood) {
        // Shutdown: the call table, not the handler, called in, and no later pass would run.
        delete handler;
        return;
    }
    proxy->getDeferredDelete().start(handler, "Call.inviteHandler");
}

void Call::useDirectMedia(bool on)
{
    sameLanStatus = on ? SL_DIRECT_MEDIA : SL_NO_DIRECT_MEDIA;
}

void Call::setLastInviteCSeq(bool caller, unsigned cseq)
{
    // An INVITE is also that side's latest request, so both numbers move together. The INVITE
    // number is kept apart because ACK and CANCEL repeat it: after setLastInviteCSeq(true, 5) and
    // setLastCallerCseq(6), getLastInviteCSeq(true) still gives 5.
    if (caller) {
        lastCallerInviteCseq = cseq;
        lastCallerCseq = cseq;
    } else {
        lastCalledInviteCseq = cseq;
        lastCalledCseq = cseq;
    }
}

std::unique_ptr<Call::CallTimer> Call::startTimer(std::intptr_t token, int ms, const char* name)
{
    return std::make_unique<CallTimer>(*this, token, ms, name);
}

void Call::startAuthenticatingTimer()
{
    // The old timer goes first. Assignment alone would start the new wait while the old one was
    // still running; the other start methods keep the same order.
    authenticationTimer.reset();
    authenticationTimer = startTimer(AUTHENTICATION_TOKEN, AUTHENTICATION_MS, "Call.AuthenticationTimer");
}

void Call::startAckTimer()
{
    ackTimer.reset();
    // The ACK comes from the side that sent the INVITE, so the local client gets 10 seconds and
    // the remote party 30. lastInviteFromClient must therefore be up to date before this is
    // called.
    ackTimer = startTimer(ACK_TOKEN, lastInviteFromClient ? ACK_FROM_CLIENT_MS : ACK_FROM_REMOTE_MS, "Call.AckTimer");
}

void Call::startReInviteTimer()
{
    reInviteRetryTimer.reset();
    // The two low bits plus one give a wait of 1 to 4 seconds: a random value of 6 leaves 2, hence
    // 3 seconds and 3000 ms. The random spread makes it less likely that two sides whose INVITEs
    // crossed collide again.
    const int seconds = (environment.random() & 3) + 1;
    reInviteRetryTimer = startTimer(REINVITE_RETRY_TOKEN, seconds * 1000, "Call.tryReInviteAfter491Timer");
}

void Call::sendReInvite()
{
    // Nothing is sent here: the request goes out when the short timer expires, outside the state
    // handler that asked for it. Asking again within those 20 ms restarts the wait, so one
    // re-INVITE covers both. It needs an SDP the client has sent before.
    if (clientSdp != nullptr) {
        reInviteSendingTimer.reset();
        reInviteSendingTimer = startTimer(REINVITE_SENDING_TOKEN, REINVITE_SENDING_MS, "ReinviteSendingTimer");
    }
    reInviteNeeded = false;
}

void Call::warnRequestPending()
{
    VDC_TRACE(TGroup::SIP, TLevel::WARNING, "warnRequestPending", callIdentifier,
              "WARNING: Crossing (re)-invites for the same call!");
}

void Call::onTimeout(const void* arg)
{
    const auto token = reinterpret_cast<std::intptr_t>(arg);
    // The timer is forgotten before the state runs, so that a state re-arming it keeps its new one.
    std::unique_ptr<CallTimer> expired;
    // Moving the timer into the local also keeps it alive until the handling is over, which
    // matters because this call comes from inside that timer's own onTimeout.
    switch (token) {
    case AUTHENTICATION_TOKEN:
        expired = std::move(authenticationTimer);
        moveTo(state->authenticationTimerExpired(this));
        break;
    case ACK_TOKEN:
        expired = std::move(ackTimer);
        moveTo(state->ackTimerExpired(this));
        break;
    case REINVITE_SENDING_TOKEN:
        expired = std::move(reInviteSendingTimer);
        // Unlike the other three timers, this one involves no state: the decision to send was
        // taken when it was started.
        reallySendReInvite();
        break;
    case REINVITE_RETRY_TOKEN:
        expired = std::move(reInviteRetryTimer);
        // The retry has no event of its own; the state sees it as a media change and decides anew
        // whether to send.
        moveTo(state->mediaChanged(this));
        break;
    default:
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "onTimeout", callIdentifier, "Timer expired, but I can't recognize it");
    }
}

bool Call::calledSupports(const std::string& method) const
{
    return std::any_of(calleeAllows.begin(), calleeAllows.end(),
                       [&method](const std::string& allowed) { return StringUtil::equalsIgnoreCase(allowed, method); });
}

bool Call::areAllConnectivityChecksCompleted()
{
    return std::none_of(mediaSessions.begin(), mediaSessions.end(), [](const auto& entry) {
        // A session without ICE gives null and does not hold up the result, so a call with no ICE
        // session at all counts as completed.
        const CompoundMediaSession* ice = entry.second->asCompoundMediaSession();
        return ice != nullptr && !ice->isCheckCompleted();
    });
}

bool Call::hasAnyMediaStreamChangedAddresses()
{
    for (const auto& entry : mediaSessions) {
        CompoundMediaSession* ice = entry.second->asCompoundMediaSession();
        if (ice != nullptr && !ice->areSignalledCandidatesUsed()) {
            VDC_TRACE(TGroup::SIP, TLevel::INFO, "hasAnyMediaStreamChangedAddresses", callIdentifier,
                      ice->toString() + " has changed candidates");
            return true;
        }
    }
    return false;
}

void Call::processCachedMessages()
{
    if (!cachedTransactions.empty()) {
        VDC_TRACE(TGroup::SIP, TLevel::INFO, "processCachedMessages", callIdentifier,
                  "Forking " + n2s(cachedTransactions.size()) + " cached requests after own reinviting");
    }
    // Started even when the list is empty, because requests cached before the worker's pass comes
    // are then still taken up by it.
    CachedTransactionWorker::start(*this, proxy->getDeferredDelete());
}

bool Call::removeCachedTransaction(const CallTransaction* transaction)
{
    const auto found = std::find(cachedTransactions.begin(), cachedTransactions.end(), transaction);
    if (found == cachedTransactions.end()) {
        return false;
    }
    cachedTransactions.erase(found);
    return true;
}

bool Call::isCached(const CallTransaction* transaction) const
{
    return std::find(cachedTransactions.begin(), cachedTransactions.end(), transaction) != cachedTransactions.end();
}

std::string Call::getInitiator()
{
    return localUserIsCaller ? registration->getUserId() : remoteUser;
}

void Call::mediaChanged(const std::string&)
{
    moveTo(state->mediaChanged(this));
}

void Call::mediaReserved(const std::string&)
{
    moveTo(state->mediaReserved(this));
}

bool Call::takeOutFailedSession(MediaSession& session, CallEndReason* reason)
{
    const std::string name = session.getMediaName();
    const auto current = mediaSessions.find(name);
    if (current == mediaSessions.end() || current->second != &session) {
        VDC_TRACE(TGroup::SIP, TLevel::INFO, "mediaFailed", callIdentifier,
                  "Ignoring failure of a media session no longer in use for " + name);
        // A session that fails inside its own start is not in the map yet and ends up here.
        // keepStarted compares this address with the session it gets back. The report is copied
        // now, since the session ends itself and cannot be asked later.
        unheldFailure = &session;
        unheldFailureReport = {name, session.getTransportMethod(), session.getMediaTransportMethod(), reason};
        return false;
    }
    mediaSessions.erase(current);
    return true;
}

bool Call::keepStarted(const std::string& name, const std::function<MediaSession*()>& start)
{
    // Reset first, so that the address of an earlier failed session cannot match a new one that
    // was given the same memory.
    unheldFailure = nullptr;
    MediaSession* session = start();
    if (session == unheldFailure) {
        unheldFailure = nullptr;
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "keepStarted", callIdentifier,
                  "Media session for " + name + " failed as it started, not kept");
        startFailures.push_back(unheldFailureReport);
        startFailureReport.schedule();
        return false;
    }
    mediaSessions[name] = session;
    return true;
}

void Call::reportStartFailures()
{
    // The list is emptied before the loop because mediumFailed asks isAllMediaReserved, which is
    // false as long as an entry remains; a dummy put in for a failed medium could then not
    // complete the reservation. A failure that occurs during the loop joins the emptied list and
    // schedules another pass.
    const std::vector<FailedMedium> failures = std::move(startFailures);
    startFailures.clear();
    for (const FailedMedium& failed : failures) {
        // The state is read afresh for each failure, since the one before may have moved the call.
        mediumFailed(failed, state);
    }
}

void Call::mediaFailed(MediaSession* session, CallEndReason* reason)
{
    CallState* noted = state;
    if (!takeOutFailedSession(*session, reason)) {
        return;
    }
    mediumFailed({session->getMediaName(), session->getTransportMethod(), session->getMediaTransportMethod(), reason},
                 noted);
}

void Call::mediumFailed(const FailedMedium& failed, CallState* noted)
{
    const std::string& name = failed.name;
    // With these two transport methods the state never hears of a failure, not even for audio: a
    // dummy takes the medium's place under the same name and the call goes on.
    if (failed.transportMethod == 4 || failed.transportMethod == 5) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "mediaFailed", callIdentifier,
                  failed.transportName + " media for " + name + " failed, replacing with Dummy...");
        MediaSession* dummy = environment.createDummy(name, MediaSession::rtpAvpTransport);
        dummy->init();
        mediaSessions[name] = dummy;
        // The failed session may have been the last one not yet reserved, so the state is told
        // here once the dummy completes the set.
        if (isAllMediaReserved()) {
            moveTo(state->mediaReserved(this));
        }
        return;
    }
    // The failed session must already be out of the map. With audio and video held, losing video
    // leaves audio, so it is not fatal; losing audio is fatal even though video remains; losing
    // video as the only medium empties the map and is fatal too. Direct media makes neither case
    // fatal.
    const bool fatal = (StringUtil::equalsIgnoreCase(name, AUDIO) || mediaSessions.empty()) && !isUsingDirectMedia();
    moveTo(noted->mediaChannelFailed(this, fatal, failed.reason));
}

void Call::handleInvite(sipstack::SipMessage* request, bool fromClient, InviteHandler* handler)
{
    // The state does its work first and the move follows, so during the handling the call is still
    // in the old state. If a nested event moves the call meanwhile, the result returned here is
    // checked against the state that event left. The other event methods work the same way.
    moveTo(state->handleInvite(this, request, fromClient, handler));
}

void Call::handleInviteResponse(sipstack::SipMessage* response, bool fromClient)
{
    moveTo(state->inviteResponse(this, response, fromClient));
}

void Call::handleAck(sipstack::SipMessage* ack, bool fromClient)
{
    moveTo(state->ack(this, ack, fromClient));
}

void Call::handleCancel(sipstack::SipMessage* cancel, bool fromClient)
{
    moveTo(state->handleCancel(this, cancel, fromClient));
}

void Call::handleBye(sipstack::SipMessage* request)
{
    moveTo(state->handleBye(this, request));
}

void Call::handleByeResponse(sipstack::SipMessage* response)
{
    // The end reason is NORMAL whatever status the response carries; the state gets the response
    // itself to look further.
    moveTo(state->byeResponse(this, CallEndReason::NORMAL, response));
}

void Call::handleInfo(sipstack::SipMessage* request, bool fromClient)
{
    moveTo(state->handleInfo(this, request, fromClient));
}

void Call::forceDown(CallEndReason* reason, bool immediate)
{
    // Raised only while the state runs, because deleteInviteHandler, called from there, reads it
    // to choose between deleting at once and on a later pass.
    endingForGood = immediate;
    moveTo(state->forceDown(this, reason, immediate));
    endingForGood = false;
}

void Call::ownRequestResponse(sipstack::SipMessage* response, CallTransaction* transaction)
{
    moveTo(state->ownRequestResponse(this, response, transaction));
}

void Call::moveTo(CallState* next)
{
    // A state returns itself to mean no change, so staying put needs no entry in the table and
    // leaves no trace line.
    if (next == state) {
        return;
    }
    if (!CallStateMoves::allows(*state, *next)) {
        refuseMove(*next);
        return;
    }
    // Written before the assignment, while the old state's name can still be read from the member.
    VDC_TRACE(TGroup::SIP, TLevel::DEBUG, "setState", callIdentifier, state->getName() + " -> " + next->getName());
    state = next;
}

// A move the table does not list is a programming error: the call keeps its state, as every
// other state machine of the engine does.
void Call::refuseMove(const CallState& next) const
{
    TraceFunctor<TraceWrapper>::log(TGroup::NONE, TLevel::SEVERE, CLASSNAME, "setState", callIdentifier,
                                    "ERROR: Illegal state change " + state->getName() + " -> " + next.getName());
#ifndef NDEBUG
    // Builds with NDEBUG have only the log line above to show for a refused move.
    qoxAssertFailed(__FILE__, __LINE__, "allowed call state change");
#endif
}

CallSettings Call::settings() const
{
    return environment.settings();
}

std::string Call::toString() const
{
    return "Call: " + callIdentifier + "( " + state->getName() + ") from " + callerAddr.uri().toString();
}

std::string Call::dump() const
{
    const std::string local = registration->getUserId() + "(local)";
    const std::string caller = localUserIsCaller ? local : remoteUser;
    const std::string callee = localUserIsCaller ? remoteUser : local;
    // Media names are joined with a slash in the map's sorted order, so a call with audio and
    // video shows audio/video whichever started first.
    std::string names;
    for (const auto& entry : mediaSessions) {
        names += (names.empty() ? "" : "/") + entry.first;
    }
    return "\n" + caller + " " + callee + " " + callIdentifier + " " + getTraversalMethod() + " " + names + " " +
           state->getName();
}

std::string Call::getTraversalMethod() const
{
    if (isUsingDirectMedia()) {
        return "Direct";
    }
    MediaSession* reference = referenceSession(true);
    // A call without a reference session also reads as Direct, so that word alone does not show
    // that the media bypass the proxy.
    return reference != nullptr ? reference->getMediaTransportMethod() : "Direct";
}
