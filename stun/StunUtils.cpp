/*
 * Converts addresses between the codec's form and the engine's, masks and unmasks them for XOR
 * attributes, renders messages as text for traces, and maps failure codes to call end reasons. The
 * message dump starts with type and transaction id, then passes one stream through the small
 * helpers, which write a line only for attributes marked present. It works without shared state,
 * so the functions can be called in any order.
 */
#include "stun/StunUtils.h"

#include "net/InetAddr.h"
#include "sdk/core/CallEndReason.h"
#include "util/StringUtil.h"

#include <algorithm>
#include <sstream>
#include <string_view>

using namespace ourstun;

namespace {

// The port is masked with the upper 16 bits of the cookie, the address with all 32.
constexpr std::uint16_t XOR_PORT_MASK = MAGIC_COOKIE >> 16;
constexpr std::size_t DATA_SHOWN = 16;

// One dump line per present attribute.
void dumpAddress(std::ostringstream& out, bool present, const char* label, const StunAtrAddress& value)
{
    if (present) {
        out << '\n' << label << StunUtils::toString(value.address);
    }
}

void dumpText(std::ostringstream& out, bool present, const char* label, const StunAtrString& value)
{
    if (present) {
        // Peer text: a line feed in it must not forge a log line.
        out << '\n' << label << StringUtil::toPrintString(value.value, value.length);
    }
}

// Takes numbers and literals alike. Numbers come out in the base the stream is set to, so whoever
// changes the base must restore it.
template <class Value>
void dumpValue(std::ostringstream& out, bool present, const char* label, const Value& value)
{
    if (present) {
        out << '\n' << label << value;
    }
}

void dumpData(std::ostringstream& out, const StunMessage& msg)
{
    out << "\nData=";
    // 20 bytes of data show as 32 hex digits followed by dots; exactly 16 bytes show in full
    // without dots.
    const std::size_t shown = std::min<std::size_t>(msg.dataLength, DATA_SHOWN);
    out << StringUtil::toHexString(reinterpret_cast<const unsigned char*>(msg.data), shown);
    if (msg.dataLength > shown) {
        out << "...";
    }
}

void dumpAttributes(std::ostringstream& out, const StunMessage& msg)
{
    dumpAddress(out, msg.hasMappedAddress, "Mapped-Address=", msg.mappedAddress);
    dumpAddress(out, msg.hasResponseAddress, "Response-Address=", msg.responseAddress);
    if (msg.hasChangeRequest) {
        // The two flags are tested separately, as a request may ask for either change, both or
        // none.
        out << "\nChange-Request= Change IP(" << ((msg.changeRequest & CHANGE_IP_FLAG) != 0 ? "true" : "false")
            << "), change port(" << ((msg.changeRequest & CHANGE_PORT_FLAG) != 0 ? "true" : "false") << ")";
    }
    dumpAddress(out, msg.hasSourceAddress, "Source-Address=", msg.sourceAddress);
    dumpAddress(out, msg.hasChangedAddress, "Changed-Address=", msg.changedAddress);
    dumpText(out, msg.hasUsername, "Username=", msg.username);
    // Shows that a password is present without writing it to the trace.
    dumpValue(out, msg.hasPassword, "Password=", "*****");
    if (msg.hasMessageIntegrity) {
        out << "\nMessage-Integrity=0x";
        out << StringUtil::toHexString(msg.messageIntegrity, sizeof msg.messageIntegrity);
    }
    if (msg.hasErrorCode) {
        // The int{} conversions make class and number print as digits even if their type is
        // character-sized.
        out << "\nError-Code: Class=" << int{msg.errorCode.errorClass} << ", number=" << int{msg.errorCode.number}
            << ", reason= " << StringUtil::toPrintString(msg.errorCode.reason, msg.errorCode.reasonLength);
    }
    dumpAddress(out, msg.hasReflectedFrom, "Reflected-From=", msg.reflectedFrom);
    // Printed as it stands in the message, still masked, so it doesn't look like the mapped
    // address. decodeXorMappedAddress() yields the real one.
    dumpAddress(out, msg.hasXorMappedAddress, "Xor-Mapped-Address=", msg.xorMappedAddress);
    dumpText(out, msg.hasServerName, "Server-Name=", msg.serverName);
    dumpAddress(out, msg.hasSecondaryAddress, "Secondary-Address=", msg.secondaryAddress);
    dumpValue(out, msg.hasPriority, "Priority=", msg.priority);
    dumpValue(out, msg.hasUseCandidate, "Use-Candidate=", "true");
    // Both roles print the same tieBreaker field; the flag alone tells which role the sender
    // claimed.
    dumpValue(out, msg.hasIceControlling, "Ice-Controlling: Tiebreaker=", msg.tieBreaker);
    dumpValue(out, msg.hasIceControlled, "Ice-Controlled: Tiebreaker=", msg.tieBreaker);
    dumpValue(out, msg.hasLifeTime, "LifeTime=", msg.lifeTime);
    dumpAddress(out, msg.hasAlternateServer, "Alternate-Server=", msg.alternateServer);
    dumpValue(out, msg.hasBandwidth, "Bandwidth=", msg.bandwidth);
    dumpAddress(out, msg.hasRemoteAddress, "Remote-Address=", msg.remoteAddress);
    if (msg.hasData) {
        dumpData(out, msg);
    }
    dumpText(out, msg.hasNonce, "Nonce=", msg.nonce);
    dumpText(out, msg.hasRealm, "Realm=", msg.realm);
    dumpAddress(out, msg.hasRelayAddress, "Relay-Address=", msg.relayAddress);
    dumpValue(out, msg.hasRequestedPort, "Requested-Port=", msg.requestedPort);
    // Only 1 is shown as TCP; every other value reads as UDP.
    dumpValue(out, msg.hasRequestedTransport, "Requested-Transport=", msg.requestedTransport == 1 ? "TCP" : "UDP");
    dumpAddress(out, msg.hasRequestedAddress, "Requested-Address=", msg.requestedAddress);
    dumpValue(out, msg.hasTimerVal, "TimerVal=", msg.timerVal);
    if (msg.hasFingerprint) {
        // Without the switch back to decimal, the refresh interval written next would come out in
        // hex: 30 as 1e.
        out << "\nFingerprint=0x" << std::hex << msg.fingerprint << std::dec;
    }
    dumpValue(out, msg.hasRefreshInterval, "Refresh-Interval=", msg.refreshInterval);
}

} // namespace

StunAddress4 StunUtils::decodeXorMappedAddress(const StunAddress4& address)
{
    // XOR with the same mask undoes itself, so this one function both masks and unmasks. The port
    // needs the cast because the operands are widened for the XOR.
    return StunAddress4{static_cast<std::uint16_t>(address.port ^ XOR_PORT_MASK), address.ip ^ MAGIC_COOKIE};
}

StunAddress4 StunUtils::xorMapAddress(const StunAddress4& address)
{
    // Masking is the same operation as decoding; the separate name only tells the direction at the
    // call site.
    return decodeXorMappedAddress(address);
}

StunAddress4 StunUtils::xorMapAddress(const InetAddr& address)
{
    return xorMapAddress(mapToStunAddress(address));
}

StunAddress4 StunUtils::mapToStunAddress(const InetAddr& address)
{
    // The port comes before the address in both types; swapped values could go unnoticed, since
    // both are plain integers.
    return StunAddress4{address.hport(), address.haddr()};
}

InetAddr StunUtils::mapToAceAddress(const StunAddress4& address)
{
    return InetAddr(address.port, address.ip);
}

std::string StunUtils::msgTypeString(unsigned short type)
{
    switch (type) {
    case BindRequestMsg:
        return "BindRequestMsg";
    case BindResponseMsg:
        return "BindResponseMsg";
    case BindErrorResponseMsg:
        return "BindErrorResponseMsg";
    case BindIndicationMsg:
        return "BindIndicationMsg";
    case SharedSecretRequestMsg:
        return "SharedSecretRequestMsg";
    case SharedSecretResponseMsg:
        return "SharedSecretResponseMsg";
    case SharedSecretErrorResponseMsg:
        return "SharedSecretErrorResponseMsg";
    case AllocateRequestMsg:
        return "AllocateRequestMsg";
    case AllocateResponseMsg:
        return "AllocateResponseMsg";
    case AllocateErrorResponseMsg:
        return "AllocateErrorResponseMsg";
    case SendIndication:
        return "SendIndication";
    case DataIndicationMsg:
        return "DataIndicationMsg";
    case SetActiveDestinationRequestMsg:
        return "SetActiveDestinationRequestMsg";
    case SetActiveDestinationResponseMsg:
        return "SetActiveDestinationResponseMsg";
    case SetActiveDestinationErrorResponseMsg:
        return "SetActiveDestinationErrorResponseMsg";
    case ConnectRequestMsg:
        return "ConnectRequestMsg";
    case ConnectResponseMsg:
        return "ConnectResponseMsg";
    case ConnectErrorResponseMsg:
        return "ConnectErrorResponseMsg";
    default:
        // An unlisted type is given as a decimal number, so the dump still identifies the message.
        return "Unknown msgtype(" + std::to_string(type) + ")";
    }
}

std::string StunUtils::toString(const StunAddress4& address)
{
    // Sized for the longest IPv4 address with port: 21 characters, plus the terminating zero that
    // sizeof counts.
    char text[sizeof "255.255.255.255:65535"];
    mapToAceAddress(address).addr_to_string(text, sizeof text);
    return text;
}

std::string StunUtils::toString(const StunMessage* msg)
{
    // A null message gives an empty text, so a trace can pass its pointer unchecked.
    if (msg == nullptr) {
        return std::string();
    }
    std::ostringstream out;
    out << msgTypeString(msg->header.type) << "\nID=0x";
    out << StringUtil::toHexString(msg->header.transactionId.octet, sizeof msg->header.transactionId.octet);
    dumpAttributes(out, *msg);
    out << '\n';
    return out.str();
}

CallEndReason* StunUtils::stunFailureToCallEndReason(StunFailureReason reason)
{
    // Switches on the plain number because codes answered by a server, such as 401, have no
    // enumerator. Codes are matched exactly and never rounded to their class: 500 is listed, but
    // 501 ends in UNKNOWN.
    switch (static_cast<int>(reason)) {
    // Also reached without a server: a probe reports 400 when its own request could not be
    // encoded.
    case 400:
    case 420:
    case 432:
    case 433:
    case 434:
    case 435:
    case 437:
    case 439:
    case 442:
    case 443:
    case 444:
    case 445:
        return CallEndReason::STUN_INCOMPATIBLE;
    case 401:
    case 430:
    case 431:
    case 438:
        return CallEndReason::AUTHENTICATION_FAILURE;
    case 436:
    case 441:
        return CallEndReason::USER_NOT_FOUND;
    case 446:
        return CallEndReason::ME_TUN_CONN_LOST;
    // Shares its result with the local case of no answer after the last retransmission.
    case 447:
    case STUN_NO_ANSWER:
        return CallEndReason::EXTERNAL_TIMEOUT;
    // A probe also reports 500 itself, for a success answer that carries no mapped address.
    case 500:
    case 600:
    case STUN_UNEXPECTED_REPLY:
        return CallEndReason::EXTERNAL_SERVER_UNAVAILABLE;
    case STUN_SEND_FAILED:
    case STUN_SOCKET_FAILURE:
        return CallEndReason::SOCKET_FAILURE;
    case STUN_BAD_STATE:
        return CallEndReason::MESSAGE_IN_BAD_STATE;
    // Takes in the 0 a probe reports when its agent closes, as well as codes not listed above.
    default:
        return CallEndReason::UNKNOWN;
    }
}
