// The call's SDP work: which media session carries each stream, and the rewrites that make the
// local client and the far side send their media to the call's sessions.
#include "sip/call/Call.h"

#include "media/CompoundMediaSession.h"
#include "media/MediaSession.h"
#include "net/NetUtil.h"
#include "sdk/core/CallEndReason.h"
#include "sdk/core/MediaType.h"
#include "sip/CProxy.h"
#include "sip/RequestFailedException.h"
#include "sip/SipUtils.h"
#include "sip/UdpRegistration.h"
#include "sip/call/CallEnvironment.h"
#include "sipstack/Log.h"
#include "sipstack/SdpContents.h"
#include "sipstack/SipMessage.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"
#include "util/Utils.h"

#include <algorithm>
#include <set>
#include <sstream>

namespace {
const std::string rtcpAttributeId = "rtcp";
const std::string forceRelayAttributeId = "forcerelay";
const std::string orgAttributeId = "ORG";
const std::string bandwidthCT = "CT";
const std::string bandwidthAS = "AS";
const std::string candidateId(SipUtils::candidateAttributeId);
const std::string remoteCandidatesId(SipUtils::remoteCandidatesAttributeId);
const std::string iceUfragId(SipUtils::iceUfragAttributeId);
const std::string icePwdId(SipUtils::icePwdAttributeId);
const std::string iceLiteId(SipUtils::iceLiteAttributeId);

constexpr int NAT_UNKNOWN = 0;
constexpr int NAT_UDP_BLOCKED = 1;
constexpr int NAT_SYMMETRIC_UDP_FIREWALL = 3;
constexpr int NAT_SYMMETRIC = 5;
constexpr unsigned AUDIO_HALVING_LIMIT = 130;
constexpr unsigned AUDIO_WITH_VIDEO_KBPS = 100;
constexpr unsigned OTHER_MEDIA_KBPS = 50;

std::string mediumAddress(const sipstack::SdpContents& sdp, const sipstack::SdpMedium& medium)
{
    // A stream's own connection line overrides the session-level one, as SDP prescribes.
    return medium.hasConnection() ? medium.connectionAddress() : sdp.connectionAddress();
}

bool hasMedium(const sipstack::SdpContents& sdp, const std::string& name)
{
    return std::any_of(sdp.media().begin(), sdp.media().end(),
                       [&name](const sipstack::SdpMedium& medium) { return medium.name() == name; });
}

void removeIceAttributes(sipstack::SdpAttributes& attributes)
{
    // The four attributes go together: credentials without their candidates, or the reverse, would
    // describe an ICE offer that nobody made.
    attributes.removeAll(icePwdId);
    attributes.removeAll(iceUfragId);
    attributes.removeAll(candidateId);
    attributes.removeAll(remoteCandidatesId);
}

std::string text(const sipstack::SdpContents& sdp)
{
    std::ostringstream out;
    out << sdp;
    return out.str();
}
} // namespace

unsigned getFirstUsableBandwidth(const std::vector<sipstack::SdpBandwidth>& bandwidths)
{
    // The first CT or AS line decides, whichever of the two it is. A value of 0 there ends the
    // search and reads the same as no line at all.
    for (const sipstack::SdpBandwidth& line : bandwidths) {
        if (line.modifier == bandwidthCT || line.modifier == bandwidthAS) {
            return static_cast<unsigned>(line.value);
        }
    }
    return 0;
}

void Call::refuseUnreadableOffer(const sipstack::SipMessage& invite)
{
    // An INVITE without a body passes, since it may leave the offer to the other side. Only a body
    // that is declared as SDP and cannot be parsed is refused, with 488.
    if (invite.contentType() == "application/sdp" && !invite.body().empty() && invite.getSdp() == nullptr) {
        throw RequestFailedException(488, "Unreadable SDP");
    }
}

bool Call::isRtp(const std::string& transport)
{
    return StringUtil::equalsIgnoreCase(transport, "rtp/avp") || StringUtil::equalsIgnoreCase(transport, "rtp/savp");
}

bool Call::isAppsharing(const std::string& transport)
{
    return StringUtil::equalsIgnoreCase(transport, "tcp");
}

// Gives 0 for no ICE, 1 for ICE lite, 2 for full ICE and 3 when a stream's candidates do not match
// its address. The first stream that fails a check decides the result; a null SDP counts as no
// ICE.
int Call::supportsIce(const sipstack::SdpContents* sdp)
{
    if (sdp == nullptr) {
        return 0;
    }
    const bool lite = sdp->attributes().exists(iceLiteId);
    for (const sipstack::SdpMedium& medium : sdp->media()) {
        // Streams that are not RTP or are switched off with port 0 have no say.
        if (!isRtp(medium.protocol()) || medium.port() == 0) {
            continue;
        }
        const std::vector<std::string> candidates = medium.attributes().values(candidateId);
        if (candidates.empty()) {
            return 0;
        }
        std::vector<sipstack::SdpConnection> connections = medium.connections();
        // Without connection lines of its own the stream uses the session's, and the candidates
        // are compared with that.
        if (connections.empty() && sdp->connection().has_value()) {
            connections.push_back(*sdp->connection());
        }
        const bool matches = std::any_of(candidates.begin(), candidates.end(), [&](const std::string& value) {
            const AlternateMediaAddress candidate = SipUtils::decodeCandidate(value);
            // ICE requires the default destination to be among the candidates. For a stream on
            // port 5000, one candidate must have port 5000 and an address from the connection
            // lines; if none has, something on the way has probably rewritten the SDP without
            // knowing ICE.
            return candidate.isValid() && candidate.port == medium.port() &&
                   SipUtils::containsMediaAddress(connections, candidate.address);
        });
        if (!matches) {
            return 3;
        }
    }
    return lite ? 1 : 2;
}

bool Call::hasForceRelay(const sipstack::SdpContents* sdp)
{
    if (sdp == nullptr) {
        return false;
    }
    // The attribute on a single stream is enough to mark the whole call.
    for (const sipstack::SdpMedium& medium : sdp->media()) {
        if (medium.attributes().exists(forceRelayAttributeId)) {
            VDC_TRACE(TGroup::SIP, TLevel::INFO, "hasForceRelay", "Noticed force relay attr");
            return true;
        }
    }
    return false;
}

// A stream's own bandwidth wins; otherwise its share is estimated from the session-level figure b.
// Video gets all of b, and streams other than audio and video get 50. Audio gets half of b below
// 130, so 120 gives 60; from 130 on it gets 100 beside a video stream and b without one, so 512
// gives 100 or 512. The result is 0 when the stream is missing or no bandwidth is given.
unsigned Call::guesstimateBandwidth(const sipstack::SdpContents& sdp, const std::string& mediaName)
{
    const auto medium = std::find_if(sdp.media().begin(), sdp.media().end(),
                                     [&mediaName](const sipstack::SdpMedium& m) { return m.name() == mediaName; });
    if (medium == sdp.media().end()) {
        return 0;
    }
    if (const unsigned own = getFirstUsableBandwidth(medium->bandwidths()); own != 0) {
        return own;
    }
    const unsigned b = getFirstUsableBandwidth(sdp.bandwidths());
    if (b == 0 || mediaName == VIDEO) {
        return b;
    }
    if (mediaName != AUDIO) {
        return OTHER_MEDIA_KBPS;
    }
    if (b < AUDIO_HALVING_LIMIT) {
        return b / 2;
    }
    return hasMedium(sdp, VIDEO) ? AUDIO_WITH_VIDEO_KBPS : b;
}

void Call::decideIceRole(const sipstack::SdpContents* sdp)
{
    const int ice = supportsIce(sdp);
    const CallSettings settings = environment.settings();
    // When the local user is called, the far side's support picks the role: full ICE (2) gives
    // role 1, ICE lite (1) gives role 2, and no ICE or a mismatch gives 0. With ICE disabled or
    // media always tunnelled, the role stays as it was. The force-relay mark is taken only on this
    // path.
    if (!localUserIsCaller) {
        if (!settings.alwaysTunnelMedia && settings.iceEnabled) {
            iceRole = ice == 2 ? 1 : (ice == 1 ? 2 : 0);
        }
        forceRelay = hasForceRelay(sdp);
        return;
    }
    // When the local user calls and the SDP already carries ICE, the call takes no role and leaves
    // the checks to the endpoints. It takes role 2 only if the SDP has no ICE at all and the
    // server supports it; a mismatch (3) changes nothing.
    if (ice == 1 || ice == 2) {
        iceRole = 0;
    } else if (!settings.alwaysTunnelMedia && ice == 0 && proxy->getServerSupportsIce() && settings.iceEnabled) {
        iceRole = 2;
    }
}

// The softphone's SIP comes from where it registered; the engine's address on the route there is
// the one it reaches the engine on: loopback for a softphone on this host.
std::string Call::getSipArrivalAddress()
{
    return NetUtil::localAddressTowards(registration->getContact().uri().host());
}

void Call::processSdp(const sipstack::SdpContents& sdp, bool isOffer)
{
    // The names include streams with port 0, so closeSessionsMissingFrom handles only those the
    // answer does not mention. An offer closes no missing sessions, as only the answer settles
    // which streams remain.
    std::set<std::string> names;
    for (const sipstack::SdpMedium& medium : sdp.media()) {
        names.insert(medium.name());
        processMedium(sdp, medium, isOffer);
    }
    if (!isOffer) {
        closeSessionsMissingFrom(names);
    }
}

void Call::processMedium(const sipstack::SdpContents& sdp, const sipstack::SdpMedium& medium, bool isOffer)
{
    const std::string& name = medium.name();
    const std::string& transport = medium.protocol();
    const auto existing = mediaSessions.find(name);
    // A stream that already has a session keeps it; the SDP only moves it through its life. Port 0
    // in an offer prepares the close and leaves the session in the map, port 0 in the answer ends
    // it, and any other port in an answer confirms it.
    if (existing != mediaSessions.end()) {
        MediaSession* session = existing->second;
        if (medium.port() == 0 && isOffer) {
            session->prepareClose();
        } else if (medium.port() == 0) {
            // The session pointer was copied above because the erase invalidates the iterator. The
            // map no longer lists the session by the time it closes.
            mediaSessions.erase(existing);
            session->close(CallEndReason::MEDIA_CLOSED);
        } else if (!isOffer) {
            session->accepted();
        }
        return;
    }
    // This text is only for the traces below.
    const std::string where = sdp.connectionAddress() + ":" + n2s(medium.port());
    if (isRtp(transport) && medium.port() != 0) {
        VDC_TRACE(TGroup::SIP, TLevel::INFO, "processSdp", callIdentifier,
                  "Adding new MediaSession for " + name + " (" + transport + ") towards " + where);
        addSession(sdp, medium);
    } else if (isAppsharing(transport)) {
        VDC_TRACE(TGroup::SIP, TLevel::INFO, "processSdp", callIdentifier,
                  "Adding new AppsharingSession for " + name + " (" + transport + ") on " + where);
        (void)keepStarted(name, [&] { return createAppsharingSession(name, lastSdpFromClient); });
    } else if (medium.port() != 0) {
        // Streams that are neither RTP nor TCP get a dummy session, so that the address rewrites
        // find an entry under their name.
        MediaSession* dummy = environment.createDummy(name, transport);
        dummy->init();
        mediaSessions[name] = dummy;
    }
}

void Call::addSession(const sipstack::SdpContents& sdp, const sipstack::SdpMedium& medium)
{
    const std::string& name = medium.name();
    // A stream that can go directly needs only a dummy session. With ICE in use a real one is made
    // even then, because the dummy branch would bypass createRtpSession, where the ICE session is
    // chosen.
    if (!needsRelay(sdp, medium) && !isUsingIce()) {
        MediaSession* dummy = environment.createDummy(name, medium.protocol());
        dummy->init();
        mediaSessions[name] = dummy;
        return;
    }
    (void)keepStarted(name, [&] { return createRtpSession(name, guesstimateBandwidth(sdp, name)); });
}

// A client that offers from its public address, found by NAT discovery, needs no relay; nor does
// a user whose registration reaches the service directly through STUN.
bool Call::needsRelay(const sipstack::SdpContents& sdp, const sipstack::SdpMedium& medium)
{
    // The registration's STUN support counts only for INVITEs from the far side. For one from the
    // client, the address it offers decides instead, even if the registration has STUN support.
    bool direct = registration->hasStunSupport();
    if (lastInviteFromClient) {
        const std::string address = mediumAddress(sdp, medium);
        // The public address must not also be an address of this host: in that case the stream
        // still needs a relay.
        direct = environment.isPublicAddress(address) && !NetUtil::isLocalAddress(address.c_str());
        // Besides answering the question, this records that the client sends its media from
        // loopback.
        if (NetUtil::isLoopbackAddress(address)) {
            sameLanStatus = SL_CLIENT_LOOPBACK;
        }
    }
    return !direct;
}

void Call::closeSessionsMissingFrom(const std::set<std::string>& names)
{
    // The iterator moves on through the return value of erase, and the session is taken from the
    // entry before that. Advancing an erased entry would be undefined behaviour.
    for (auto entry = mediaSessions.begin(); entry != mediaSessions.end();) {
        if (names.count(entry->first) != 0) {
            ++entry;
            continue;
        }
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "processSdp", callIdentifier,
                  "Media type " + entry->first + " is not part of processed response SDP, closing!");
        MediaSession* session = entry->second;
        entry = mediaSessions.erase(entry);
        session->close(CallEndReason::BAD_SDP);
    }
}

bool Call::isMultiFor(const CallSettings& settings, const std::string& mediaName)
{
    // Names that are neither audio nor video get false.
    const MediaType* type = MediaType::convert(mediaName);
    return type == MediaType::AUDIO ? settings.multiOnAudio : type == MediaType::VIDEO ? settings.multiOnVideo : false;
}

MediaSession* Call::createRtpSession(const std::string& mediaName, unsigned kbps)
{
    const CallSettings settings = environment.settings();
    const int nat = environment.natType();
    const bool stunTurn = proxy->getServerSupportsStunTurn();
    const bool multi = isMultiFor(settings, mediaName);
    MediaSession* session = nullptr;
    // The order is the preference: ICE, then STUN, then TURN, and a dummy session if none applies.
    // With both enabled and supported by the server, NAT type 5 rules out STUN and gives a TURN
    // session, while type 0 gives a STUN session. With only TURN enabled, type 0 ends in a dummy,
    // since TURN waits for a known type. Force relay skips all three.
    if (forceRelay) {
        session = nullptr;
    } else if (isUsingIce()) {
        session = environment.createIce(mediaName, this, callIdentifier, kbps, multi);
    } else if (settings.stunMediaEnabled && stunTurn && nat != NAT_SYMMETRIC_UDP_FIREWALL && nat != NAT_SYMMETRIC) {
        session = environment.createStunned(mediaName, this, callIdentifier);
    } else if (settings.turnMediaEnabled && stunTurn && nat != NAT_UDP_BLOCKED && nat != NAT_UNKNOWN) {
        session = environment.createTurned(mediaName, this, callIdentifier);
    }
    // This also catches a factory that returns null, so the init below has a session to work on.
    if (session == nullptr) {
        session = environment.createDummy(mediaName, MediaSession::rtpAvpTransport);
    }
    session->init();
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "createRtpSession", callIdentifier,
              "Creating " + session->getMediaTransportMethod() + " media session for " + mediaName);
    return session;
}

MediaSession* Call::createAppsharingSession(const std::string& mediaName, bool)
{
    // Application sharing gets a dummy session whichever side offered it; the flag is not used.
    MediaSession* session = environment.createDummy(mediaName, MediaSession::rtpAvpTransport);
    session->init();
    return session;
}

void Call::storeAddresses(const sipstack::SdpContents& sdp, bool fromPeer)
{
    const std::string sessionAddress = sdp.connectionAddress();
    if (fromPeer) {
        // The peer here is the local client. The registration's loopback mark follows each client
        // SDP in both directions, whereas sameLanStatus is only set here and not taken back when a
        // later address is no longer loopback.
        const bool loopback = NetUtil::isLoopbackAddress(sessionAddress);
        if (loopback) {
            sameLanStatus = SL_CLIENT_LOOPBACK;
        }
        registration->setUsingLoopbackMedia(loopback);
    }
    const std::string sessionPwd = sdp.attributes().first(icePwdId);
    const std::string sessionUfrag = sdp.attributes().first(iceUfragId);
    // Only the far side's SDP supplies ICE data. A mismatch result (3) also passes this test, so
    // its candidates are still stored.
    const bool ice = !fromPeer && supportsIce(&sdp) != 0;
    for (const sipstack::SdpMedium& medium : sdp.media()) {
        // Sessions are not created here. A stream gets its addresses stored only if processSdp has
        // already made its session.
        const auto found = mediaSessions.find(medium.name());
        if (found == mediaSessions.end()) {
            continue;
        }
        MediaSession& session = *found->second;
        const std::string address = medium.hasConnection() ? medium.connectionAddress() : sessionAddress;
        // Without an rtcp attribute the session receives 0, meaning that the SDP named no control
        // port.
        unsigned rtcpPort = 0;
        if (medium.attributes().exists(rtcpAttributeId)) {
            rtcpPort = SipUtils::decodeRtcpAttribute(medium.attributes().first(rtcpAttributeId), address).hport();
        }
        // An rtcp attribute that gives no port leaves the session's addresses as they were.
        const bool usable = rtcpPort != 0 || !medium.attributes().exists(rtcpAttributeId);
        // The client's addresses and the far side's are kept apart in the session, as it stands
        // between the two.
        if (usable && fromPeer) {
            session.setPeerAddress(address, medium.port(), rtcpPort);
        } else if (usable) {
            session.setRemoteAddress(address, medium.port(), rtcpPort);
        }
        if (ice && session.asCompoundMediaSession() != nullptr) {
            storeIceData(session, medium, sessionPwd, sessionUfrag);
        }
    }
}

void Call::storeIceData(MediaSession& session, const sipstack::SdpMedium& medium, const std::string& sessionPwd,
                        const std::string& sessionUfrag)
{
    CompoundMediaSession& ice = *session.asCompoundMediaSession();
    const sipstack::SdpAttributes& attributes = medium.attributes();
    // Credentials on the stream override those at session level. If neither place has any, an
    // empty text is set.
    ice.setRemoteIcePass(attributes.exists(icePwdId) ? attributes.first(icePwdId) : sessionPwd);
    ice.setRemoteIceUFrag(attributes.exists(iceUfragId) ? attributes.first(iceUfragId) : sessionUfrag);
    const std::vector<std::string> values = attributes.values(candidateId);
    // An SDP without candidates leaves the alternates stored earlier in place. If there are
    // candidates but none is usable, the list is replaced by an empty one.
    if (!values.empty()) {
        std::vector<AlternateMediaAddress> candidates;
        for (const std::string& value : values) {
            const AlternateMediaAddress candidate = SipUtils::decodeCandidate(value);
            if (!candidate.isValid()) {
                VDC_TRACE(TGroup::SIP, TLevel::WARNING, "storeAddresses", callIdentifier,
                          "Failed to decode candidate attribute! " + sipstack::Log::oneLine(value));
            } else if (!candidate.isNative()) {
                // Native candidates are held back: they carry the client's original address for
                // revertNativeMedia and are not paths for this session to check.
                candidates.push_back(candidate);
            }
        }
        ice.setPeersAlternates(candidates);
    }
    // The attribute is named from its sender's view: what the far side calls remote candidates are
    // this side's local ones, hence the name of the setter.
    if (attributes.exists(remoteCandidatesId)) {
        const std::vector<AlternateMediaAddress> selected =
            SipUtils::decodeRemoteCandidates(attributes.first(remoteCandidatesId));
        if (!selected.empty()) {
            ice.setSelectedByRemoteLocalAlternate(selected);
        }
    }
}

// Audio is preferred, then the first entry of the map. Without needLocalAddress the result is null
// only for an empty map; with it, a session counts only if it has a local media address, and null
// means that neither of the two has one.
MediaSession* Call::referenceSession(bool needLocalAddress) const
{
    const auto audio = mediaSessions.find(AUDIO);
    if (!needLocalAddress) {
        if (audio != mediaSessions.end()) {
            return audio->second;
        }
        return mediaSessions.empty() ? nullptr : mediaSessions.begin()->second;
    }
    if (audio != mediaSessions.end() && !audio->second->getLocalMediaAddress().empty()) {
        return audio->second;
    }
    if (!mediaSessions.empty() && !mediaSessions.begin()->second->getLocalMediaAddress().empty()) {
        return mediaSessions.begin()->second;
    }
    return nullptr;
}

void Call::replaceAddressesToRemote(sipstack::SdpContents& sdp)
{
    if (mediaSessions.empty()) {
        return;
    }
    // The reference cannot be null here, because the map was found not empty and no local address
    // is asked for.
    MediaSession& reference = *referenceSession(false);
    // The received connection is copied before the session-level line is overwritten, since
    // streams that are not relayed need it again below.
    const std::optional<sipstack::SdpConnection> received = sdp.connection();
    const std::string receivedAddress = received.has_value() ? received->address : std::string();
    if (const std::string publicAddress = reference.getPublicMediaAddress(); !publicAddress.empty()) {
        sdp.setConnectionAddress(publicAddress);
    }
    // Read back after the change, this is the address that streams without a connection line now
    // inherit.
    const std::string sessionAddress = sdp.connectionAddress();
    for (sipstack::SdpMedium& medium : sdp.media()) {
        const auto found = mediaSessions.find(medium.name());
        if (found == mediaSessions.end()) {
            VDC_TRACE(TGroup::SIP, TLevel::WARNING, "replaceAddressesToRemote", callIdentifier,
                      "WARNING: Couldn't find media session for " + medium.name() + ", addresses slipping through!");
            // A stream without a session must not inherit the new session address, where nobody
            // would receive its media. It gets the received connection written out, or loses its
            // formats if it is switched off anyway.
            if (medium.port() == 0) {
                medium.clearFormats();
            } else if (received.has_value()) {
                medium.connections() = {*received};
            }
        } else if (medium.port() != 0 && found->second->getPublicMediaPort() != 0) {
            rewriteMediumToRemote(medium, *found->second, receivedAddress, sessionAddress);
        } else {
            // Port 0, on the stream or as the session's public port, means there is nothing to
            // relay.
            keepReceivedConnection(medium, received, sessionAddress);
        }
    }
}

void Call::rewriteMediumToRemote(sipstack::SdpMedium& medium, MediaSession& session, const std::string& received,
                                 const std::string& sessionAddress)
{
    // The received rtcp attribute belongs to the old port and would be wrong beside the new one.
    medium.attributes().removeAll(rtcpAttributeId);
    // For direct media without ICE, the original address travels along in an attribute from which
    // revertNativeMedia restores it at the receiving end. This must happen before setPort, which
    // overwrites the port recorded here.
    if (isUsingDirectMedia() && !isUsingIce()) {
        const std::string origin = medium.hasConnection() ? medium.connectionAddress() : received;
        const AlternateMediaAddress native("VDORG", 0, origin, medium.port(), 0, AlternateMediaAddress::NATIVE, "udp",
                                           std::string(), 0);
        medium.attributes().add(orgAttributeId, SipUtils::encodeCandidate(native));
    }
    const unsigned publicPort = session.getPublicMediaPort();
    medium.setPort(publicPort);
    const std::string publicAddress = session.getPublicMediaAddress();
    // The stream gets its own line only if the session-level one would not do: when its address
    // differs, or when an old line of its own would otherwise override the new address.
    if (!publicAddress.empty() && (publicAddress != sessionAddress || medium.hasConnection())) {
        medium.setConnectionAddress(publicAddress);
    }
    // A control port of 0 is no port: it is never written.
    const unsigned controlPort = session.getPublicMediaControlPort();
    // By RTP convention the control port is the media port plus one, so 4000 with 4001 needs no
    // attribute and 4000 with 4005 does. With ICE it is written in both cases.
    if (controlPort != 0 && (controlPort != publicPort + 1 || isUsingIce())) {
        medium.attributes().add(rtcpAttributeId, n2s(controlPort));
    }
    if (isUsingIce() && session.asCompoundMediaSession() != nullptr) {
        addIceAttributes(medium, session);
    }
}

void Call::addIceAttributes(sipstack::SdpMedium& medium, MediaSession& session)
{
    CompoundMediaSession& ice = *session.asCompoundMediaSession();
    sipstack::SdpAttributes& attributes = medium.attributes();
    // The client's own ICE attributes make way for the session's, so that the far side checks
    // against the session and not past it.
    removeIceAttributes(attributes);
    for (const AlternateMediaAddress& candidate : session.getAlternates()) {
        attributes.add(candidateId, SipUtils::encodeCandidate(candidate));
    }
    // Once the checks are complete, the controlling side names the pairs it chose, as ICE asks of
    // an updated offer. Until then, with direct media, the client's own address is added as a
    // native candidate that revertNativeMedia can pick out at the other end.
    if (ice.isCheckCompleted() && isControllingIce()) {
        attributes.add(remoteCandidatesId, SipUtils::encodeRemoteCandidates(ice.getValidRemoteAlternates()));
    } else if (isUsingDirectMedia()) {
        // One random foundation is shared by both components, which come from the same address.
        const std::string foundation = Utils::generateRandom(4);
        const unsigned mediaPort = session.getPeerMediaPort();
        const unsigned controlPort = session.getPeerMediaControlPort();
        attributes.add(candidateId, SipUtils::encodeCandidate(
                                        AlternateMediaAddress(foundation, 1, session.getPeerAddress(), mediaPort, 0,
                                                              AlternateMediaAddress::NATIVE, "udp", std::string(), 0)));
        // The control candidate is left out when its port is unknown or merely the usual next one:
        // media on 6000 with control on 6001 adds only component 1.
        if (controlPort != 0 && controlPort != mediaPort + 1) {
            attributes.add(candidateId, SipUtils::encodeCandidate(AlternateMediaAddress(
                                            foundation, 2, session.getPeerAddress(), controlPort, 0,
                                            AlternateMediaAddress::NATIVE, "udp", std::string(), 0)));
        }
    }
    // Empty credentials are left out and not written as attributes without a value.
    if (const std::string pwd = ice.getLocalIcePass(); !pwd.empty()) {
        attributes.add(icePwdId, pwd);
    }
    if (const std::string ufrag = ice.getLocalIceUFrag(); !ufrag.empty()) {
        attributes.add(iceUfragId, ufrag);
    }
}

// Prepares an SDP for the local client, in place. With a null SDP, no sessions, or no session that
// has a local address, it returns before the first change, and the client sees the addresses as
// they came.
void Call::replaceAddressesToPeer(sipstack::SdpContents* sdp)
{
    if (sdp == nullptr) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "replaceAddressesToPeer", callIdentifier, "Not modifying a NULL SDP.");
        return;
    }
    if (mediaSessions.empty()) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "replaceAddressesToPeer", callIdentifier,
                  "Got no media sessions, not replacing nothing");
        return;
    }
    MediaSession* reference = referenceSession(true);
    if (reference == nullptr) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "replaceAddressesToPeer", callIdentifier,
                  "Got no relaying sessions, nothing to do!");
        return;
    }
    // This copy must precede setConnectionAddress; streams that keep their port are given it back
    // below.
    const std::optional<sipstack::SdpConnection> received = sdp->connection();
    const std::string referenceAddress = reference->getLocalMediaAddress();
    sdp->setConnectionAddress(referenceAddress);
    // Session-level credentials go as well, since removeIceAttributes only cleans the single
    // streams.
    sdp->attributes().removeAll(icePwdId);
    sdp->attributes().removeAll(iceUfragId);
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "replaceAddressesToPeer", callIdentifier,
              "Replacing addresses for outgoing SDP to local client, connection = " + referenceAddress);
    for (sipstack::SdpMedium& medium : sdp->media()) {
        const auto found = mediaSessions.find(medium.name());
        if (found == mediaSessions.end()) {
            VDC_TRACE(TGroup::SIP, TLevel::WARNING, "replaceAddressesToPeer", callIdentifier,
                      "WARNING: Couldn't find media session for " + medium.name() + ", addresses slipping through!");
            // The stream keeps its port, so it also needs the address that belongs to that port.
            if (received.has_value()) {
                medium.connections() = {*received};
            }
            continue;
        }
        // A session without a local port relays nothing, and rewriteMediumToPeer will leave the
        // stream's port alone. Its old address is therefore secured first.
        if (medium.port() != 0 && found->second->getLocalMediaPort() == 0) {
            keepReceivedConnection(medium, received, referenceAddress);
        }
        rewriteMediumToPeer(medium, *found->second, referenceAddress);
    }
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "replaceAddressesToPeer", callIdentifier,
              "Modified SDP going to local client: " + text(*sdp));
}

// A stream whose session relays nothing keeps its port, so it must keep the address it came
// with too, not the rewritten session-level one.
void Call::keepReceivedConnection(sipstack::SdpMedium& medium, const std::optional<sipstack::SdpConnection>& received,
                                  const std::string& newSessionAddress)
{
    // A line is added only where the inherited address has really changed. Streams with a
    // connection of their own, or with port 0, need none.
    if (medium.port() != 0 && !medium.hasConnection() && received.has_value() &&
        received->address != newSessionAddress) {
        medium.connections() = {*received};
    }
}

void Call::rewriteMediumToPeer(sipstack::SdpMedium& medium, MediaSession& session, const std::string& reference)
{
    // Port, address and control attribute change together or not at all. ICE attributes are
    // dropped with them, because the client is to send to the session's local port and not to the
    // candidates.
    if (medium.port() != 0 && session.getLocalMediaPort() != 0) {
        medium.attributes().removeAll(rtcpAttributeId);
        medium.setPort(session.getLocalMediaPort());
        const std::string local = session.getLocalMediaAddress();
        // The comparison ignores case, so an IPv6 address written differently in that respect does
        // not cause a needless connection line.
        if (!local.empty() && (!StringUtil::equalsIgnoreCase(local, reference) || medium.hasConnection())) {
            medium.setConnectionAddress(local);
        }
        removeIceAttributes(medium.attributes());
    }
    // The force-relay mark goes even from streams that are not rewritten: it is read by
    // hasForceRelay and is not passed on to the client.
    medium.attributes().removeAll(forceRelayAttributeId);
}

// Undoes, on the receiving end, what the direct-media branches of rewriteMediumToRemote and
// addIceAttributes add: it puts the sender's original addresses back in place of the relayed ones.
// A null SDP is ignored.
void Call::revertNativeMedia(sipstack::SdpContents* sdp)
{
    if (sdp == nullptr) {
        return;
    }
    sdp->attributes().removeAll(icePwdId);
    sdp->attributes().removeAll(iceUfragId);
    std::string nativeAddress;
    std::vector<sipstack::SdpMedium> reverted;
    for (sipstack::SdpMedium& medium : sdp->media()) {
        bool isReverted = false;
        const std::vector<std::string> candidates = medium.attributes().values(candidateId);
        // Candidates take precedence; the ORG attribute is looked at only on a stream that has
        // none.
        if (!candidates.empty()) {
            for (const std::string& value : candidates) {
                const AlternateMediaAddress candidate = SipUtils::decodeCandidate(value);
                if (!candidate.isNative()) {
                    continue;
                }
                isReverted = true;
                // Component 1 is the media itself and sets port and address. A native control
                // candidate marks the stream as reverted but changes neither.
                if (candidate.component == 1) {
                    medium.setPort(candidate.port);
                    nativeAddress = candidate.address;
                }
            }
        } else if (medium.attributes().exists(orgAttributeId)) {
            const std::string value = medium.attributes().first(orgAttributeId);
            const AlternateMediaAddress origin = SipUtils::decodeCandidate(value);
            // An attribute without a usable address or port leaves the stream unrestored, and the
            // continue keeps it out of the reverted list.
            if (origin.address.empty() || origin.port == 0) {
                VDC_TRACE(TGroup::SIP, TLevel::WARNING, "revertNativeMedia", callIdentifier,
                          "Ignoring undecodable native address " + value + " for " + medium.name());
                continue;
            }
            medium.setPort(origin.port);
            // Only an existing connection line is changed; a stream without one gets the address
            // through the session-level line set after the loop.
            if (medium.hasConnection()) {
                medium.setConnectionAddress(origin.address);
            }
            nativeAddress = origin.address;
            isReverted = true;
        }
        if (isReverted) {
            // The helper attributes have served their purpose and are removed before the stream is
            // copied into the list.
            removeIceAttributes(medium.attributes());
            medium.attributes().removeAll(orgAttributeId);
            reverted.push_back(medium);
        }
    }
    // There is a single session-level address, so with several reverted streams the last one's
    // address is used.
    if (!nativeAddress.empty()) {
        sdp->setConnectionAddress(nativeAddress);
    }
    // If at least one stream was reverted, only reverted streams stay in the SDP. With audio
    // reverted and video not, the result holds audio alone; if none was, the list is left as
    // received.
    if (!reverted.empty()) {
        sdp->media() = std::move(reverted);
    }
}
