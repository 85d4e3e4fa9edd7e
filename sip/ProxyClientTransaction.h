#pragma once

#include "sip/SipProxyTransaction.h"
#include "sipstack/Uri.h"

class RegistrationTable;

namespace sipstack {
class Via;
} // namespace sipstack

// Whether the URI names a user by a host name (an address of record) rather than a numeric
// address or an maddr.
[[nodiscard]] bool isAor(const sipstack::Uri& uri);

// Forwards one request statefully through the SIP stack: from the softphone to the service's SIP
// server, from the server to the registered softphone. It puts the proxy's own Via on top (and a
// Record-Route on dialog-making requests), sends large or ICE-bearing requests to the server over
// TCP, files itself in the proxy's request map until the final answer and passes answers back.
class ProxyClientTransaction : public SipProxyTransaction {
public:
    static const char* const CLASSNAME;

    // Null registrations: the proxy's table.
    ProxyClientTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
                           RegistrationTable* registrations = nullptr);

    void processResponse(std::unique_ptr<sipstack::SipMessage> response) override;
    std::string toString() const override { return "ProxyClientTransaction"; }
    // Cancels the forwarded request upstream; nothing while nothing was forwarded.
    virtual void sendCancel();
    // Sent over TCP, as "auto" does for size or ICE, to the service's server.
    [[nodiscard]] bool didSendTcpDueSize() const;
    [[nodiscard]] bool wasSentOverTcp() const { return sentOverTcp; }
    const sipstack::Uri& getTarget() const { return target; }

    // The branch of the proxy's Via for a request: the magic cookie, the proxy's mark and the MD5
    // of its sender's transaction id and sent-by (and "x2" for an ACK, which is a transaction of
    // its own).
    static std::string ownBranchFor(const sipstack::SipMessage& request);
    // Lower-case hex of the text's MD5 digest, as the proxy's own branches carry it.
    static std::string md5Hex(const std::string& text);
    // Where a Via's sender is, as the stack recorded it: received, else the sent-by host. The
    // sent-by alone is whatever the sender chose to write.
    static std::string senderHost(const sipstack::Via& via);

protected:
    void preprocessRoute(sipstack::SipMessage& message) override;
    void determineRequestTarget() override;
    void forwardRequest() override;
    void sendRequest(sipstack::SipMessage& message) override;
    void formatRequest(sipstack::SipMessage& message) override;
    void formatResponse(sipstack::SipMessage& response) override;
    [[nodiscard]] bool isMyAddress(const std::string& host, int port) const override;

    // Whether the URI is the service's SIP server, by host and port (a transport parameter the
    // proxy adds does not make it another).
    [[nodiscard]] bool isServer(const sipstack::Uri& uri) const;
    RegistrationTable& registrationTable() const;

    sipstack::Uri target;
    RegistrationTable* registrations;
    int cseqOffset = 0;
    bool sentOverTcp = false;

private:
    [[nodiscard]] bool cameFromServer() const;
    sipstack::Uri targetFromServer() const;
    void chooseTcp(const sipstack::SipMessage& message);
    void retryOverUdp(const sipstack::SipMessage& response);
    void fixOldLoopbackRecordRoute(sipstack::SipMessage& response) const;
    void shiftCSeq(sipstack::SipMessage& message, int by) const;

    // A 503 to a request forced onto TCP is retried over UDP once.
    bool retriedOverUdp = false;
};
