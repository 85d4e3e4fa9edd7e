/*
 * Helpers for SIP messages and for the SDP attributes that carry media addresses. One group builds
 * or inspects messages: parsing, answers, trace levels, option tags and the mapping of status
 * codes to call end reasons. The other writes and reads candidates, remote candidates and the RTCP
 * address as space-separated text, each decoder relying on the piece order its encoder writes. The
 * decoders take their numbers through leadingNumber, which gives 0 for text that is no number and
 * never wraps.
 */
#include "sip/SipUtils.h"

#include "net/NetUtil.h"
#include "sdk/core/CallEndReason.h"
#include "sdk/core/Config.h"
#include "sipstack/Helper.h"
#include "sipstack/Log.h"
#include "sipstack/ParseError.h"
#include "util/StringUtil.h"
#include "util/TLevel.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

using sipstack::SdpContents;
using sipstack::SdpMedium;
using sipstack::SipMessage;
using sipstack::TokenHeader;

namespace {

const char* const CANDIDATE_TYPE_KEY = "typ";
const char* const RELATED_ADDRESS_KEY = "raddr";
const char* const RELATED_PORT_KEY = "rport";
// What a decoded candidate is until its value names a type and transport.
const char* const UNTYPED = "local";
const char* const UNTYPED_TRANSPORT = "udp";
constexpr std::size_t CANDIDATE_MIN_PIECES = 6;
constexpr std::size_t REMOTE_CANDIDATE_PIECES = 3;

std::vector<std::string> pieces(const std::string& value)
{
    std::vector<std::string> out;
    StringUtil::split(value, " ", &out);
    return out;
}

// The leading decimal digits; 0 when the text starts with none. Saturates instead of wrapping,
// so an overlong number from a peer cannot come out as a small one.
unsigned leadingNumber(const std::string& text)
{
    unsigned long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so the wider type itself cannot overflow: 4294967296 comes
        // back as UINT_MAX, and "80x" as 80.
        if (value > UINT_MAX) {
            return UINT_MAX;
        }
    }
    return static_cast<unsigned>(value);
}

// Peers write these addresses: a host name would mean a blocking look-up on the engine thread,
// so only dotted addresses are read.
InetAddr dottedAddress(unsigned port, const std::string& address)
{
    const auto shortPort = static_cast<unsigned short>(port);
    if (!NetUtil::isNumericIpAddress(address.c_str())) {
        return InetAddr(shortPort, 0u);
    }
    return InetAddr(shortPort, address.c_str());
}

int sentPortOf(const sipstack::Via& via)
{
    // A port that cannot be parsed counts as 0, so one malformed Via does not throw into
    // receivedAddr.
    try {
        return via.sentPort();
    } catch (const sipstack::ParseError&) {
        return 0;
    }
}

} // namespace

std::unique_ptr<SipMessage> SipUtils::parseSipMessage(std::string_view text)
{
    return SipMessage::make(text, true);
}

std::unique_ptr<SipMessage> SipUtils::parseSipMessage(const char* text)
{
    // A string_view cannot be built from a null pointer, so null is answered here.
    return text == nullptr ? nullptr : parseSipMessage(std::string_view(text));
}

std::unique_ptr<SipMessage> SipUtils::makeResponse(const SipMessage& request, int code, const std::string& productName)
{
    std::unique_ptr<SipMessage> response = sipstack::Helper::makeResponse(request, code);
    if (!productName.empty()) {
        response->setHeader("Server", productName + "/" + Config::VERSION);
    }
    return response;
}

CallEndReason* SipUtils::getCallEndReason(int code)
{
    struct Row {
        std::vector<int> codes;
        CallEndReason* reason;
    };
    // Made on first use: the reasons are made when the library loads, in another file.
    static const Row rows[] = {
        {{400, 402, 405, 406, 413, 414, 416, 420, 421, 423, 481, 482, 483, 487, 488, 491, 493, 502, 505, 513},
         CallEndReason::BAD_SIP_MESSAGE},
        {{401, 407}, CallEndReason::AUTHENTICATION_FAILURE},
        {{403, 603}, CallEndReason::USER_REJECTED},
        {{404, 410, 484, 485, 604}, CallEndReason::USER_NOT_FOUND},
        {{408, 504}, CallEndReason::EXTERNAL_TIMEOUT},
        {{415, 606}, CallEndReason::BAD_SDP},
        {{480}, CallEndReason::USER_TEMPORARY_UNAVAILABLE},
        {{486, 600}, CallEndReason::USER_BUSY},
        {{500, 501, 503}, CallEndReason::EXTERNAL_SERVER_UNAVAILABLE},
    };
    // The first row holding the code wins, so keep each code in one row only. 486 and 600 both
    // give USER_BUSY; a code in no row, such as 409, ends as UNKNOWN.
    for (const Row& row : rows) {
        if (std::find(row.codes.begin(), row.codes.end(), code) != row.codes.end()) {
            return row.reason;
        }
    }
    return CallEndReason::UNKNOWN;
}

// A 100 response and anything whose method is INFO are traced at DEBUG, the rest at INFO.
int SipUtils::getTraceLevel(const SipMessage& message)
{
    if (message.isResponse() && message.statusCode() == 100) {
        return TLevel::DEBUG;
    }
    return message.method() == sipstack::INFO ? TLevel::DEBUG : TLevel::INFO;
}

std::string SipUtils::toString(const sipstack::Message& message)
{
    return message.encode();
}

std::string SipUtils::brief(const sipstack::Message& message)
{
    return sipstack::Log::oneLine(message.brief());
}

bool SipUtils::isRtp(const std::string& protocol)
{
    return StringUtil::equalsIgnoreCase(protocol, "rtp/avp") || StringUtil::equalsIgnoreCase(protocol, "rtp/savp");
}

bool SipUtils::isIceReInvite(const SdpContents* sdp)
{
    if (sdp == nullptr) {
        return false;
    }
    bool sawRtp = false;
    for (const SdpMedium& medium : sdp->media()) {
        if (!isRtp(medium.protocol())) {
            continue;
        }
        // Every RTP medium must carry the attribute: audio with it and video without it gives
        // false. Other media are skipped, and a description with no RTP at all gives false through
        // sawRtp.
        if (!medium.attributes().exists(remoteCandidatesAttributeId)) {
            return false;
        }
        sawRtp = true;
    }
    return sawRtp;
}

bool SipUtils::containsMediaAddress(const std::vector<sipstack::SdpConnection>& connections, const std::string& address)
{
    for (const sipstack::SdpConnection& connection : connections) {
        if (connection.address == address) {
            return true;
        }
    }
    return false;
}

bool SipUtils::isNumericIp(const sipstack::Uri& uri)
{
    return NetUtil::isNumericIpAddress(uri.host().c_str());
}

InetAddr SipUtils::receivedAddr(const sipstack::Via& via)
{
    const std::string received = via.param("received");
    const std::string rport = via.param("rport");
    const std::string host = received.empty() ? via.sentHost() : received;
    const unsigned port = rport.empty() ? static_cast<unsigned>(sentPortOf(via)) : leadingNumber(rport);
    // The range check comes before dottedAddress narrows the port to 16 bits: rport=65546 would
    // otherwise turn into 10; here it becomes 0.
    return dottedAddress(port <= 0xFFFF ? port : 0, host);
}

bool SipUtils::isRequired(const SipMessage& message, std::string_view tag)
{
    return message.hasToken(TokenHeader::Require, tag);
}

bool SipUtils::isSupported(const SipMessage& message, std::string_view tag)
{
    return message.hasToken(TokenHeader::Supported, tag);
}

void SipUtils::removeRequire(SipMessage& message, std::string_view tag)
{
    message.removeToken(TokenHeader::Require, tag);
}

std::string SipUtils::encodeCandidate(const AlternateMediaAddress& candidate)
{
    std::string value = candidate.foundation + " " + std::to_string(candidate.component) + " " + candidate.transport +
                        " " + std::to_string(candidate.priority) + " " + candidate.address + " " +
                        std::to_string(candidate.port);
    if (!candidate.type.empty()) {
        value.append(" ").append(CANDIDATE_TYPE_KEY).append(" ").append(candidate.type);
    }
    // raddr and rport are written as a pair, so a related port without a related address is left
    // out.
    if (!candidate.relatedAddress.empty()) {
        value.append(" ").append(RELATED_ADDRESS_KEY).append(" ").append(candidate.relatedAddress);
        value.append(" ").append(RELATED_PORT_KEY).append(" ").append(std::to_string(candidate.relatedPort));
    }
    return value;
}

AlternateMediaAddress SipUtils::decodeCandidate(const std::string& value)
{
    const std::vector<std::string> piece = pieces(value);
    // Fewer than six pieces give a default candidate; the fixed indexes below rely on this check.
    if (piece.size() < CANDIDATE_MIN_PIECES) {
        return AlternateMediaAddress();
    }
    // Older peers wrote the priority before the transport: a fourth piece that is no number
    // other than 0 means that order.
    const bool priorityFourth = leadingNumber(piece[3]) != 0;
    const unsigned priority = leadingNumber(priorityFourth ? piece[3] : piece[2]);
    AlternateMediaAddress candidate(piece[0], leadingNumber(piece[1]), piece[4], leadingNumber(piece[5]), priority,
                                    UNTYPED, UNTYPED_TRANSPORT, "", 0);
    candidate.transport = priorityFourth ? piece[2] : piece[3];

    std::size_t at = CANDIDATE_MIN_PIECES;
    if (piece.size() >= at + 2 && piece[at] == CANDIDATE_TYPE_KEY) {
        candidate.type = piece[at + 1];
        at += 2;
    }
    if (piece.size() >= at + 2 && piece[at] == RELATED_ADDRESS_KEY) {
        candidate.relatedAddress = piece[at + 1];
        at += 2;
    }
    if (piece.size() >= at + 2 && piece[at] == RELATED_PORT_KEY) {
        candidate.relatedPort = leadingNumber(piece[at + 1]);
    }
    return candidate;
}

std::string SipUtils::encodeRemoteCandidates(const std::vector<AlternateMediaAddress>& candidates)
{
    std::string value;
    for (const AlternateMediaAddress& candidate : candidates) {
        if (!value.empty()) {
            value.append(" ");
        }
        // Component, address and port, the triple decodeRemoteCandidates reads; foundation,
        // transport and priority are not carried.
        value.append(std::to_string(candidate.component))
            .append(" ")
            .append(candidate.address)
            .append(" ")
            .append(std::to_string(candidate.port));
    }
    return value;
}

std::vector<AlternateMediaAddress> SipUtils::decodeRemoteCandidates(const std::string& value)
{
    const std::vector<std::string> piece = pieces(value);
    std::vector<AlternateMediaAddress> candidates;
    // Takes whole triples only: seven pieces give two candidates and the seventh is ignored.
    // Testing the end of the triple keeps piece[at + 2] within the vector.
    for (std::size_t at = 0; at + REMOTE_CANDIDATE_PIECES <= piece.size(); at += REMOTE_CANDIDATE_PIECES) {
        AlternateMediaAddress candidate;
        candidate.component = leadingNumber(piece[at]);
        candidate.address = piece[at + 1];
        candidate.port = leadingNumber(piece[at + 2]);
        candidates.push_back(candidate);
    }
    return candidates;
}

std::string SipUtils::encodeFullRtcpAttribute(const InetAddr& address)
{
    return std::to_string(address.hport()) + " IN IP4 " + address.get_host_addr();
}

InetAddr SipUtils::decodeRtcpAttribute(const std::string& value, const std::string& defaultAddress)
{
    const std::vector<std::string> piece = pieces(value);
    if (piece.empty()) {
        return dottedAddress(0, defaultAddress);
    }
    // A lone port, as in "5001", belongs to the default address; otherwise the last piece is the
    // address, which skips IN and IP4. A default that is a host name ends as address 0.
    const std::string& address = piece.size() == 1 ? defaultAddress : piece.back();
    return dottedAddress(leadingNumber(piece.front()), address);
}

SipUtils::HostPort SipUtils::splitHostPort(const std::string& text)
{
    const std::size_t colon = text.find(':');
    // Without a colon, or with one in first place, the whole text is the host and the port is
    // unset: ":5060" stays as it is, while "pbx:5060" gives pbx and 5060.
    if (colon == std::string::npos || colon == 0) {
        return {text, std::nullopt};
    }
    return {text.substr(0, colon), std::atoi(text.c_str() + text.rfind(':') + 1)};
}
