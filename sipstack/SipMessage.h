#pragma once

#include "sipstack/Message.h"
#include "sipstack/MethodTypes.h"
#include "sipstack/NameAddr.h"
#include "sipstack/SdpContents.h"
#include "sipstack/Uri.h"
#include "sipstack/Via.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct osip_list;
struct osip_message;

namespace sipstack {

// Headers that hold a comma-separated list of option tags or methods.
enum class TokenHeader { Allow, ProxyRequire, Require, Supported, Unsupported };

// A SIP request or response. Header values are copies: edit a copy and set it back. The encoder
// prints from the current structure every time, so every change shows on the wire. Reading a
// header that is absent throws BaseException; one whose value cannot be read throws ParseError.
class SipMessage : public Message {
public:
    // Reads wire text; null when it is no SIP/2.0 request or response, or one that would not
    // read back the same once printed. Extra bytes after the body that Content-Length announces
    // are ignored. fromWire marks a message received from outside.
    static std::unique_ptr<SipMessage> make(std::string_view text, bool fromWire = true);

    SipMessage(const SipMessage& other);
    SipMessage& operator=(const SipMessage& other);
    ~SipMessage() override;

    std::string encode() const override;
    // "SipReq: INVITE sip:bob@example.com tid=... cseq=1 INVITE from(wire)" and the like.
    std::string brief() const override;

    bool isExternal() const { return external_; }
    // The ACK of a failure answer that its server transaction already took: handed up all the
    // same, for the call state that waits for it.
    bool isAbsorbedAck() const { return absorbedAck_; }
    void setAbsorbedAck(bool absorbed) { absorbedAck_ = absorbed; }
    bool isRequest() const;
    bool isResponse() const;

    // The request's method, or the CSeq method of a response.
    MethodTypes method() const;
    // The method's text, also for an unknown method.
    std::string methodName() const;
    // 0 for a request.
    int statusCode() const;
    std::string reason() const;

    Uri requestUri() const;
    void setRequestUri(const Uri& uri);

    // The top Via's branch when it carries the magic cookie, else a stable hash of the RFC 2543
    // matching fields (Request-URI, From tag, Call-ID, CSeq number, top Via), or the id set below.
    std::string getTransactionId() const;
    // The id an RFC 2543 response carries so that it matches the transaction of its request.
    void setRFC2543TransactionId(const std::string& transactionId);

    bool hasVia() const;
    std::vector<Via> vias() const;
    Via topVia() const;
    // The top Via's "host:port", as topVia() would give them, without copying the Via.
    std::string topViaSentBy() const;
    // Via::recordSource on the top Via in place (a request as a transport reads it).
    void recordSourceInTopVia(const std::string& address, int port);
    Via bottomVia() const;
    void setTopVia(const Via& via);
    void pushVia(const Via& via);
    void popVia();

    bool hasFrom() const;
    NameAddr from() const;
    void setFrom(const NameAddr& from);
    bool hasTo() const;
    NameAddr to() const;
    void setTo(const NameAddr& to);

    bool hasCallId() const;
    std::string callId() const;
    void setCallId(const std::string& callId);

    bool hasCSeq() const;
    // Throws ParseError when the number is not a 32-bit number.
    unsigned long cseqSequence() const;
    void setCSeqSequence(unsigned long sequence);
    MethodTypes cseqMethod() const;
    std::string cseqMethodName() const;
    void setCSeqMethod(const std::string& method);

    // Name-addr lists in order; an empty list removes the header.
    std::vector<NameAddr> contacts() const;
    void setContacts(const std::vector<NameAddr>& contacts);
    std::vector<NameAddr> routes() const;
    void setRoutes(const std::vector<NameAddr>& routes);
    std::vector<NameAddr> recordRoutes() const;
    void setRecordRoutes(const std::vector<NameAddr>& recordRoutes);
    std::vector<NameAddr> paths() const;
    void setPaths(const std::vector<NameAddr>& paths);

    bool hasMaxForwards() const;
    // Throws ParseError when the value is not a number from 0 to 255.
    int maxForwards() const;
    void setMaxForwards(int hops);
    bool hasExpires() const;
    // Throws ParseError when the value is not a 32-bit number.
    unsigned long expires() const;
    void setExpires(unsigned long seconds);

    bool exists(TokenHeader header) const;
    std::vector<std::string> tokens(TokenHeader header) const;
    // Exact comparison.
    bool hasToken(TokenHeader header, std::string_view token) const;
    void addToken(TokenHeader header, const std::string& token);
    // Removes the first equal token; the header goes when no token is left.
    void removeToken(TokenHeader header, std::string_view token);

    // Headers kept as text, by name without regard to case: extension headers, User-Agent,
    // Server, Subject, Date, Timestamp, ... Names of the structured headers above (Via, Contact,
    // Require, ...) throw BaseException.
    bool hasHeader(std::string_view name) const;
    // The first value; empty when the header is absent.
    std::string headerValue(std::string_view name) const;
    std::vector<std::string> headerValues(std::string_view name) const;
    // Replaces every header of the name with one value.
    void setHeader(std::string_view name, const std::string& value);
    // Adds a value in front of the other headers of the name.
    void pushFrontHeader(std::string_view name, const std::string& value);
    void removeHeader(std::string_view name);

    bool hasContentLength() const;
    // The length of the body.
    std::size_t contentLength() const;
    // "type/subtype" in lower case; empty without Content-Type.
    std::string contentType() const;
    std::string body() const;
    // The body read as SDP; null without body or when it is not a readable application/sdp body.
    // Edits through the pointer show in encode(), body() and copies.
    SdpContents* getSdp();
    const SdpContents* getSdp() const;
    // Sets the body; Content-Type and Content-Length follow.
    void setSdp(const SdpContents& sdp);
    void setTextBody(const std::string& text);

private:
    friend class Helper;
    friend class SipMessageReader;
    friend class SipMessageEncoder;
    friend class TransactionMessages;

    struct Deleter {
        void operator()(osip_message* message) const;
    };

    SipMessage();
    static std::unique_ptr<SipMessage> newRequest(const std::string& method, const Uri& requestUri);
    static std::unique_ptr<SipMessage> newResponse(int code, const std::string& reason);

    // Copies of the name-addrs of a Contact, Route or Record-Route list; setAddrs replaces them.
    static std::vector<NameAddr> addrs(const osip_list* list);
    static void setAddrs(osip_list* list, const std::vector<NameAddr>& addrs);
    std::string currentBody() const;
    void setContentType(const char* type, const char* subtype);
    std::vector<std::string> readTokens(TokenHeader header) const;
    void writeTokens(TokenHeader header, const std::vector<std::string>& tokens);
    std::string rfc2543Hash() const;

    std::unique_ptr<osip_message, Deleter> message_;
    std::string body_;
    bool external_ = false;
    bool absorbedAck_ = false;
    std::string rfc2543TransactionId_;
    // The body read as SDP on first use; when handed out for editing, it is the body.
    mutable std::unique_ptr<SdpContents> sdp_;
    mutable bool sdpRead_ = false;
    bool sdpEdited_ = false;
};

} // namespace sipstack
