#pragma once

#include "tunnel/base/Authenticator.h"
#include "tunnel/base/DigestChallenge.h"

#include <optional>
#include <string>

class ConnectError;

// The HTTP proxy CONNECT towards the tunnel server: first without credentials, then, when the
// proxy answers 407 (or 401), with the strongest scheme it offers that we have credentials for:
// NTLM, Digest, Basic. The rounds are bounded: credentials the proxy answered with another
// 401/407 are never sent again, the attempt ends with HTTP_NO_AUTH_CRED. The owner keeps it
// across the TCP reconnects it asks for, so what it learned of the proxy stays.
class ProxyAuthenticator : public Authenticator {
public:
    static const char* const CLASSNAME;

    ProxyAuthenticator(std::string zrvHost, int zrvPort, bool useSsl);

    void setListener(AuthenticatorListener* listener) override;
    void setSender(AuthenticatorSender* sender) override;
    void start() override;
    void receive(char* data, int length) override;

    // The request line, "CONNECT host:port HTTP/1.0" and CR LF.
    std::string getConnectHead() const;

private:
    enum class Scheme { BASIC, DIGEST, NTLM };
    // What the last request carried: a 401/407 to credentials means they were refused.
    enum class Sent { NOTHING, NONE, BASIC, DIGEST, NTLM_NEGOTIATE, NTLM_AUTHENTICATE };
    enum class Next { RECONNECT, SAME_CONNECTION, REFUSED };

    void sendNoneRequest();
    void sendBasicRequest();
    void sendDigestRequest();
    void sendNtlmRequest();
    // Type 1, or type 3 to the stored challenge; empty once the failure is reported.
    std::string nextNtlmMessage(const std::string& domain, const std::string& host, const std::string& user,
                                const std::string& password);
    void sendRequest(const std::string& request, const std::string& loggedRequest, Sent what,
                     const std::string& method);

    void proxyAuthRequired(const std::string& reply);
    // Learns one Proxy-Authenticate value; answers whether it was a usable Digest challenge.
    bool learnOffer(const std::string& value, bool digestTaken);
    bool learnDigest(const std::string& params, bool digestTaken);
    Next nextStep(bool digestOffered) const;

    std::optional<Scheme> preferredScheme() const;
    bool hasCredentials(Scheme scheme) const;
    void fail(ConnectError* error);

    AuthenticatorSender* sender_ = nullptr;
    AuthenticatorListener* listener_ = nullptr;
    const std::string zrvHost_;
    const int zrvPort_;
    const bool useSsl_; // TLS runs above this layer; kept for the owner's record

    bool isNoneSupported_ = true;
    bool isBasicSupported_ = false;
    bool isDigestSupported_ = false;
    bool isNtlmSupported_ = false;
    std::optional<DigestChallenge> digestChallenge_;
    std::string digestChallengeText_;
    // The type-2 token of the current connection; it is worthless on another.
    std::string ntlmChallenge_;
    std::string authMethod_;

    Sent sent_ = Sent::NOTHING;
    bool refused_ = false;
    bool staleNonceRenewed_ = false;
    std::string usedNonce_;
    unsigned nonceCount_ = 0;
};
