#pragma once

#include "media/AlternateMediaAddress.h"
#include "net/InetAddr.h"
#include "sipstack/SdpContents.h"
#include "sipstack/SipMessage.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CallEndReason;

// The proxy's toolbox: the product's SIP extension headers and direct-media tokens, the SDP
// attribute names of ICE, response building, option-tag tests and the SDP coding of ICE
// candidates. No state; engine thread. Messages are borrowed, returned ones belong to the caller.
// Text from peers never makes these throw: short or malformed values decode to empty results.
class SipUtils {
public:
    // Removed from every request a tunnel transaction forwards; never added, never read.
    static constexpr std::string_view TunnelUserHeader = "com.tessaron.TunnelUser";
    // Removed from what a proxy transaction forwards and passes back; never added, never read.
    static constexpr std::string_view RelayHost = "com.tessaron.RelayHost";
    static constexpr std::string_view RelayHostHeader = RelayHost;
    // A header carrying one direct-media token, and the option tag of a peer that insists.
    static constexpr std::string_view DirectMedia = "com.tessaron.DirectMedia";
    static constexpr std::string_view DirectMediaHeader = DirectMedia;
    static constexpr std::string_view directMediaPreferred = "Preferred";
    static constexpr std::string_view directMediaAccepted = "Accepted";
    static constexpr std::string_view directMediaRejected = "Rejected";
    static constexpr std::string_view directMediaRequired = "Required";

    static constexpr std::string_view candidateAttributeId = "candidate";
    static constexpr std::string_view remoteCandidatesAttributeId = "remote-candidates";
    static constexpr std::string_view iceUfragAttributeId = "ice-ufrag";
    static constexpr std::string_view icePwdAttributeId = "ice-pwd";
    static constexpr std::string_view iceLiteAttributeId = "ice-lite";
    static constexpr std::string_view iceMismatchAttributeId = "ice-mismatch";

    // Contact feature parameter of an ICE-capable user agent.
    static constexpr std::string_view IceOptionTag = "+sip.ice";
    // Route URI parameter asking the service to keep CRLF keep-alives on the flow.
    static constexpr std::string_view KeepCrLf = "keep-crlf";

    SipUtils() = delete;

    // SIP text from outside (the control tunnel), marked as received from the wire; null when it
    // is no SIP message.
    static std::unique_ptr<sipstack::SipMessage> parseSipMessage(std::string_view text);
    static std::unique_ptr<sipstack::SipMessage> parseSipMessage(const char* text);

    // The standard response with its standard reason phrase; with a product name (the setting,
    // read by the caller) the Server header names it and this engine's version.
    static std::unique_ptr<sipstack::SipMessage> makeResponse(const sipstack::SipMessage& request, int code,
                                                              const std::string& productName);

    // Why a call ended on a final failure status; UNKNOWN for any code the table lacks.
    static CallEndReason* getCallEndReason(int code);
    // DEBUG for a 100 and for INFO requests and their responses, which come often; else INFO.
    static int getTraceLevel(const sipstack::SipMessage& message);

    // The full wire text.
    static std::string toString(const sipstack::Message& message);
    // The one-line summary for log lines, line breaks and control bytes escaped: it holds a
    // peer's text.
    static std::string brief(const sipstack::Message& message);

    // "RTP/AVP" or "RTP/SAVP", without regard to case.
    [[nodiscard]] static bool isRtp(const std::string& protocol);
    // An ICE updated offer: at least one RTP medium, and every RTP medium lists the remote
    // candidates. False for no body.
    [[nodiscard]] static bool isIceReInvite(const sipstack::SdpContents* sdp);
    [[nodiscard]] static bool containsMediaAddress(const std::vector<sipstack::SdpConnection>& connections,
                                                   const std::string& address);
    [[nodiscard]] static bool isNumericIp(const sipstack::Uri& uri);
    // Where the Via's sender really is: received, else the sent-by host; the rport value, else
    // the sent-by port. Only dotted addresses are read (a name gives 0.0.0.0), an unreadable
    // port gives 0.
    static InetAddr receivedAddr(const sipstack::Via& via);

    // Option tags, compared exactly.
    [[nodiscard]] static bool isRequired(const sipstack::SipMessage& message, std::string_view tag);
    [[nodiscard]] static bool isSupported(const sipstack::SipMessage& message, std::string_view tag);
    // Removes the first equal Require entry, and the header once it is empty.
    static void removeRequire(sipstack::SipMessage& message, std::string_view tag);

    // The value of an SDP candidate attribute: foundation component transport priority address
    // port [typ type] [raddr address rport port].
    static std::string encodeCandidate(const AlternateMediaAddress& candidate);
    // Also reads the older order with the priority before the transport. Fewer than six pieces
    // give the empty (invalid) candidate.
    static AlternateMediaAddress decodeCandidate(const std::string& value);
    // "component address port" triples; the decoder ignores a last incomplete triple and fills
    // only those three fields.
    static std::string encodeRemoteCandidates(const std::vector<AlternateMediaAddress>& candidates);
    static std::vector<AlternateMediaAddress> decodeRemoteCandidates(const std::string& value);
    // RFC 3605: "port IN IP4 address".
    static std::string encodeFullRtcpAttribute(const InetAddr& address);
    // A port alone goes with the default address (the medium's connection address); else the
    // first piece is the port and the last the address. An empty value gives the default address
    // with port 0. Only dotted addresses are read: a name gives 0.0.0.0.
    static InetAddr decodeRtcpAttribute(const std::string& value, const std::string& defaultAddress);

    // A server address as "host" or "host:port": the host before the first ':' and the number
    // after the last ':' (0 when it is no number); no port when the text has no ':' after its
    // first character.
    struct HostPort {
        std::string host;
        std::optional<int> port;
    };
    static HostPort splitHostPort(const std::string& text);
};
