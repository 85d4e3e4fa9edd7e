#pragma once

#include "sip/ProxySettings.h"
#include "sipstack/MethodTypes.h"

#include <memory>
#include <string>

class CProxy;
class RequestFailedException;

namespace sipstack {
class SipMessage;
class SipStack;
class Uri;
} // namespace sipstack

// One request the proxy handles, from its validation to its final answer: the base runs the
// fixed forwarding sequence (route repair, target, formatting, sending), answers 100 Trying once,
// passes responses back reshaped and turns failures into answers. Subclasses change single steps.
//
// Ownership: the transaction owns its request and the copy it forwards; every message handed to
// processResponse, ack, cancel or sendResponse is taken over. Messages go out through the proxy's
// current stack, which copies requests and takes responses over; while the proxy has no stack
// nothing is sent. Engine thread only.
class SipProxyTransaction {
public:
    static const char* const CLASSNAME;

    SipProxyTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings);
    virtual ~SipProxyTransaction();
    SipProxyTransaction(const SipProxyTransaction&) = delete;
    SipProxyTransaction& operator=(const SipProxyTransaction&) = delete;

    // The checks every proxy makes; throws RequestFailedException.
    virtual void validateRequest();
    virtual void processRequest();
    virtual void processResponse(std::unique_ptr<sipstack::SipMessage> response);
    [[nodiscard]] virtual bool isDone() const { return done; }
    virtual std::string toString() const;
    virtual void ack(std::unique_ptr<sipstack::SipMessage> ackMessage);
    virtual void cancel(std::unique_ptr<sipstack::SipMessage> cancelMessage);
    // Whether an ACK or CANCEL without a usable branch belongs here (RFC 2543 matching).
    [[nodiscard]] virtual bool matches(const sipstack::SipMessage& message) const;
    // Whether the request map is the transaction's only holder: a replaced entry is then deleted.
    [[nodiscard]] virtual bool heldByMapAlone() const { return true; }
    // Told when another transaction took its key in the request map.
    virtual void unfiled() {}

    // The request map's key of the forwarded request; empty while nothing was forwarded.
    std::string getTransactionId() const;
    const sipstack::SipMessage& getRequest() const { return *request; }
    const sipstack::SipMessage* getForwardedRequest() const { return forwardedRequest.get(); }

    void reject(const RequestFailedException& failure);
    void reject(int code, const std::string& text);
    // As reject, the text also in a Warning header, which a softphone shows where it shows no body.
    void rejectWithWarning(int code, const std::string& text);
    void sendTrying();
    // The originator sits behind a NAT on the public address NAT discovery found: its rport
    // differs from the port it wrote, and its address is not this host's.
    [[nodiscard]] bool fromStunSupportingHost() const;

protected:
    virtual void preprocessRoute(sipstack::SipMessage& message);
    virtual void determineRequestTarget() {}
    virtual void forwardRequest();
    virtual void sendRequest(sipstack::SipMessage& message);
    virtual void formatRequest(sipstack::SipMessage& message);
    virtual void formatResponse(sipstack::SipMessage& response);
    [[nodiscard]] virtual bool isMyAddress(const std::string& host, int port) const = 0;
    [[nodiscard]] virtual bool doRecordRoute(sipstack::MethodTypes method) const;
    // Taken over: the stack sends the message itself.
    virtual void sendResponse(std::unique_ptr<sipstack::SipMessage> response);
    [[nodiscard]] virtual bool acceptUriScheme(const sipstack::Uri& uri) const;
    [[nodiscard]] virtual bool isSupported(const std::string& optionTag) const;

    // Answers the request with the failure's code when processing it failed; done afterwards.
    void answerFailure(const RequestFailedException& failure, const char* method, int level);
    // The proxy's own answer to the request.
    std::unique_ptr<sipstack::SipMessage> makeAnswer(int code) const;
    // The proxy's current stack; null, with a warning naming what is not sent, while it has none.
    sipstack::SipStack* stackFor(const sipstack::SipMessage& message, const char* method) const;

    CProxy& proxy;
    const ProxySettings settings;
    std::unique_ptr<sipstack::SipMessage> request;
    std::unique_ptr<sipstack::SipMessage> forwardedRequest;
    // The request's own transaction id, naming the transaction in log lines; escaped, since the
    // sender chose it.
    const std::string logId;
    bool done = false;
    bool rfc2543 = false;
    bool tryingSent = false;
    std::string rfc2543TransactionId;

private:
    void checkMandatoryHeaders() const;
    void checkProxyRequire() const;
    void rememberRfc2543Id();
};
