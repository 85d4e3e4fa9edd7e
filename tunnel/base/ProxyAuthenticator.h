#pragma once

#include "tunnel/base/Authenticator.h"
#include "tunnel/base/DigestChallenge.h"
#include "tunnel/base/ProxyCredentials.h"
#include "util/StateMachine.h"

#include <bitset>
#include <optional>
#include <string>

class ConnectError;

// The HTTP proxy CONNECT towards the tunnel server: first without credentials, then, when the
// proxy answers 407 (or 401), with the strongest scheme it offers that we have credentials for:
// NTLM, Digest, Basic. The rounds are bounded: credentials the proxy answered with another
// 401/407 are never sent again, the attempt ends with HTTP_NO_AUTH_CRED. The owner keeps it
// across the TCP reconnects it asks for, so what it learned of the proxy stays; the credentials
// are the ones handed in when the attempt began.
class ProxyAuthenticator : public Authenticator {
public:
    static const char* const CLASSNAME;

    // START: nothing learned yet, the request without credentials goes first. RECONNECTING: the
    // owner was asked for a new TCP connection, the next start() answers what the proxy offered.
    // *_SENT: that request waits for its reply. OPEN and FAILED are final.
    enum State {
        START,
        NONE_SENT,
        RECONNECTING,
        BASIC_SENT,
        DIGEST_SENT,
        NTLM_NEGOTIATE_SENT,
        NTLM_AUTHENTICATE_SENT,
        OPEN,
        FAILED
    };
    static const char* stateName(State state);

    ProxyAuthenticator(std::string zrvHost, int zrvPort, ProxyCredentials credentials);

    void setListener(AuthenticatorListener* listener) override;
    void setSender(AuthenticatorSender* sender) override;
    void start() override;
    void receive(char* data, int length) override;

    // The request line, "CONNECT host:port HTTP/1.0" and CR LF.
    std::string getConnectHead() const;
    State state() const { return state_.get(); }

private:
    enum Scheme { BASIC, DIGEST, NTLM, SCHEME_COUNT };
    enum class Next { RECONNECT, SAME_CONNECTION, REFUSED };

    void sendPreferredRequest();
    void sendNoneRequest();
    void sendBasicRequest();
    void sendDigestRequest();
    void sendNtlmRequest();
    // Type 1, or type 3 to the stored challenge; empty once the failure is reported.
    std::string nextNtlmMessage();
    void sendRequest(const std::string& request, const std::string& loggedRequest, State sent);

    [[nodiscard]] bool awaitsReply() const;
    void proxyAuthRequired(const std::string& reply);
    // Learns one Proxy-Authenticate value; answers whether it was a usable Digest challenge.
    bool learnOffer(const std::string& value);
    bool learnDigest(const std::string& params);
    Next nextStep(bool digestOffered) const;

    std::optional<Scheme> preferredScheme() const;
    [[nodiscard]] bool hasCredentials(Scheme scheme) const;
    void fail(ConnectError* error);

    AuthenticatorSender* sender_ = nullptr;
    AuthenticatorListener* listener_ = nullptr;
    const std::string zrvHost_;
    const int zrvPort_;
    const ProxyCredentials credentials_;

    StateMachine<State> state_;
    ConnectError* endedWith_ = nullptr;
    std::bitset<SCHEME_COUNT> offered_;
    std::optional<DigestChallenge> digestChallenge_;
    std::string digestChallengeText_;
    // The type-2 token of the current connection; it is worthless on another.
    std::string ntlmChallenge_;
    std::string usedNonce_;
    unsigned nonceCount_ = 0;
    // An outdated nonce is renewed once: only after the first Digest answer.
    unsigned digestAnswers_ = 0;
};
