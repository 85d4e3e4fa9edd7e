#include "tunnel/base/ProxyAuthenticator.h"

#include "sdk/core/ConnectError.h"
#include "tunnel/base/AuthenticatorListener.h"
#include "tunnel/base/AuthenticatorSender.h"
#include "tunnel/base/HeaderSecretMask.h"
#include "tunnel/base/NtlmUtil.h"
#include "tunnel/base/TunnelConfig.h"
#include "util/Base64.h"
#include "util/StringUtil.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"
#include "util/Utils.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

const char* const ProxyAuthenticator::CLASSNAME = "ProxyAuthenticator";

namespace {

const std::string HEADER = "Proxy-Authenticate: ";
const std::string SECRET = HeaderSecretMask::MASK;
const std::string BLANKS = " \t";
// Random hex digits of the Digest client nonce.
constexpr unsigned CNONCE_DIGITS = 16;

std::string trimmed(const std::string& text)
{
    return StringUtil::ltrim(StringUtil::ttrim(text, BLANKS), BLANKS);
}

// An offer: its scheme word and what follows it.
std::pair<std::string, std::string> splitOffer(const std::string& value)
{
    const size_t space = value.find_first_of(BLANKS);
    if (space == std::string::npos) {
        return {value, ""};
    }
    return {value.substr(0, space), trimmed(value.substr(space))};
}

bool isScheme(const std::string& word, const char* scheme)
{
    return StringUtil::equalsIgnoreCase(word, scheme);
}

// The value of a header line with that name (any letter case), or nullopt.
std::optional<std::string> headerValue(const std::string& line, const std::string& name)
{
    const size_t colon = line.find(':');
    if (colon == std::string::npos || !StringUtil::equalsIgnoreCase(line.substr(0, colon), name)) {
        return std::nullopt;
    }
    return trimmed(line.substr(colon + 1));
}

// Text that a header line can carry as it is: no control characters (tab allowed), and no
// blanks where a host name goes.
bool fitsHeader(const std::string& text, bool blanksAllowed)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f || (!blanksAllowed && (c == ' ' || c == '\t'))) {
            return false;
        }
    }
    return true;
}

std::string flagText(bool flag)
{
    return StringUtil::toStringBool(flag);
}

} // namespace

ProxyAuthenticator::ProxyAuthenticator(std::string zrvHost, int zrvPort, bool useSsl)
    : zrvHost_(std::move(zrvHost)),
      zrvPort_(zrvPort),
      useSsl_(useSsl)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "ProxyAuthenticator", "Creating, zrvHost = " + zrvHost_);
}

void ProxyAuthenticator::setListener(AuthenticatorListener* listener)
{
    listener_ = listener;
}

void ProxyAuthenticator::setSender(AuthenticatorSender* sender)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "setSender", "Set sender");
    sender_ = sender;
}

std::string ProxyAuthenticator::getConnectHead() const
{
    return "CONNECT " + zrvHost_ + ":" + std::to_string(zrvPort_) + " HTTP/1.0\r\n";
}

void ProxyAuthenticator::start()
{
    if (zrvHost_.empty() || !fitsHeader(zrvHost_, false)) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "start", "Tunnel-server host cannot go into a request line");
        fail(ConnectError::BAD_SERVER_ADDR);
        return;
    }
    if (refused_) {
        fail(ConnectError::HTTP_NO_AUTH_CRED);
        return;
    }
    if (isNoneSupported_) {
        sendNoneRequest();
        return;
    }
    const std::optional<Scheme> scheme = preferredScheme();
    if (!scheme) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "start", "No authentication-method supported");
        fail(ConnectError::HTTP_UNSUPP_AUTH);
        return;
    }
    switch (*scheme) {
    case Scheme::NTLM:
        sendNtlmRequest();
        return;
    case Scheme::DIGEST:
        sendDigestRequest();
        return;
    case Scheme::BASIC:
        sendBasicRequest();
        return;
    }
}

std::optional<ProxyAuthenticator::Scheme> ProxyAuthenticator::preferredScheme() const
{
    const std::array<std::pair<bool, Scheme>, 3> strongestFirst = {
        std::pair{isNtlmSupported_, Scheme::NTLM},
        std::pair{isDigestSupported_, Scheme::DIGEST},
        std::pair{isBasicSupported_, Scheme::BASIC},
    };
    std::optional<Scheme> firstOffered;
    for (const auto& [offered, scheme] : strongestFirst) {
        if (offered && hasCredentials(scheme)) {
            return scheme;
        }
        if (offered && !firstOffered) {
            firstOffered = scheme;
        }
    }
    // Its request reports the missing credentials.
    return firstOffered;
}

bool ProxyAuthenticator::hasCredentials(Scheme scheme) const
{
    TunnelConfig* config = TunnelConfig::ifc();
    switch (scheme) {
    case Scheme::BASIC:
        return !config->getHttpProxyAuthCredentials().empty();
    case Scheme::DIGEST:
        return !config->getHttpProxyUserId().empty() && !config->getHttpProxyPassword().empty();
    case Scheme::NTLM:
        return !config->getHttpProxyDomain().empty() && !config->getHttpProxyHost().empty() &&
               !config->getHttpProxyUserId().empty() && !config->getHttpProxyPassword().empty();
    }
    return false;
}

void ProxyAuthenticator::sendNoneRequest()
{
    const std::string request = getConnectHead() + "\r\n";
    sendRequest(request, request, Sent::NONE, "NONE");
}

void ProxyAuthenticator::sendBasicRequest()
{
    const std::string credentials = TunnelConfig::ifc()->getHttpProxyAuthCredentials();
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "sendBasicRequest", "Send basic, my credentials are: '" + SECRET + "'");
    if (!hasCredentials(Scheme::BASIC) || !fitsHeader(credentials, false)) {
        fail(ConnectError::HTTP_NO_AUTH_CRED);
        return;
    }
    const std::string head = getConnectHead() + "Proxy-Authorization: Basic ";
    sendRequest(head + credentials + "\r\n\r\n", head + SECRET + "\r\n\r\n", Sent::BASIC, "BASIC");
}

void ProxyAuthenticator::sendDigestRequest()
{
    TunnelConfig* config = TunnelConfig::ifc();
    const std::string user = config->getHttpProxyUserId();
    const std::string password = config->getHttpProxyPassword();
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "sendDigestRequest",
              "Send digest, username = " + user + ", pwd = " + SECRET + ", digestChallenge = '" + digestChallengeText_ +
                  "'");
    if (!hasCredentials(Scheme::DIGEST) || !fitsHeader(user, true) || !digestChallenge_) {
        fail(ConnectError::HTTP_NO_AUTH_CRED);
        return;
    }
    const std::string nonce = digestChallenge_->get("nonce");
    nonceCount_ = nonce == usedNonce_ ? nonceCount_ + 1 : 1;
    usedNonce_ = nonce;
    const std::string uri = zrvHost_ + ":" + std::to_string(zrvPort_);
    const std::string directives =
        digestChallenge_->answer("CONNECT", uri, user, password, Utils::generateRandom(CNONCE_DIGITS), nonceCount_);
    const std::string head = getConnectHead() + "Proxy-Authorization: Digest ";
    sendRequest(head + directives + "\r\n\r\n", head + SECRET + "\r\n\r\n", Sent::DIGEST, "DIGEST");
}

void ProxyAuthenticator::sendNtlmRequest()
{
    TunnelConfig* config = TunnelConfig::ifc();
    const std::string domain = config->getHttpProxyDomain();
    const std::string host = config->getHttpProxyHost();
    const std::string user = config->getHttpProxyUserId();
    const std::string password = config->getHttpProxyPassword();
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "sendNtlmRequest",
              "Send NTLM, host = " + host + ", domain = " + domain + ", user = " + user + ", pwd = " + SECRET +
                  ", ntlmChallenge = '" + (ntlmChallenge_.empty() ? "" : SECRET) + "'");
    if (!hasCredentials(Scheme::NTLM)) {
        fail(ConnectError::HTTP_NO_AUTH_CRED);
        return;
    }
    const bool negotiate = ntlmChallenge_.empty();
    const std::string message = nextNtlmMessage(domain, host, user, password);
    if (message.empty()) {
        return;
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "sendNtlmRequest", "Have NTLM-request \n\n" + SECRET + "\n");
    const std::string head = getConnectHead() + "Host: " + zrvHost_ +
                             "\r\nContent-Length: 0\r\nProxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n"
                             "Proxy-authorization: NTLM ";
    const std::string encoded =
        Base64::encode(reinterpret_cast<const unsigned char*>(message.data()), static_cast<unsigned>(message.size()));
    sendRequest(head + encoded + "\r\n\r\n", head + SECRET + "\r\n\r\n",
                negotiate ? Sent::NTLM_NEGOTIATE : Sent::NTLM_AUTHENTICATE, "NTLM");
}

std::string ProxyAuthenticator::nextNtlmMessage(const std::string& domain, const std::string& host,
                                                const std::string& user, const std::string& password)
{
    std::string message;
    if (ntlmChallenge_.empty()) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "sendNtlmRequest", "Have no challenge, ask HTTP-proxy for it");
        message = NtlmUtil::getNtlmChallengeRequest(domain, host);
    } else {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "sendNtlmRequest",
                  "Have challenge, go authenticate, input ntlmChallengeClear is \n\n" + SECRET + "\n");
        const std::optional<NtlmChallenge> challenge = NtlmUtil::getNtlmChallenge(Base64::decode(ntlmChallenge_));
        ntlmChallenge_.clear(); // answered once at most
        if (!challenge) {
            fail(ConnectError::HTTP_UNKNOWN_INPUT);
            return {};
        }
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "sendNtlmRequest", "Input challenge = " + SECRET);
        message = NtlmUtil::getNtlmAuthenticationRequest(domain, host, user, password, *challenge);
    }
    if (message.empty()) {
        fail(ConnectError::HTTP_NO_AUTH_CRED);
    }
    return message;
}

void ProxyAuthenticator::sendRequest(const std::string& request, const std::string& loggedRequest, Sent what,
                                     const std::string& method)
{
    if (what != Sent::NTLM_NEGOTIATE && what != Sent::NTLM_AUTHENTICATE) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "sendRequest", "Request = \n" + loggedRequest);
    }
    authMethod_ = method;
    sent_ = what;
    if (!sender_->send(request.data(), static_cast<int>(request.size()))) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "sendRequest", "Cannot send the " + method + " request");
        fail(ConnectError::TCP_LOST);
    }
}

void ProxyAuthenticator::receive(char* data, int length)
{
    const std::string reply(data, static_cast<size_t>(std::max(length, 0)));
    const std::string logged = HeaderSecretMask::maskText(reply);
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "receive", "Received " + StringUtil::toPrintString(logged));
    // HTTP/1.0 and HTTP/1.1 status lines compare alike.
    std::string status = reply;
    if (status.size() >= 8) {
        status[7] = '1';
    }
    if (StringUtil::startsWith(status, "HTTP/1.1 200")) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "receive", "Received 200 Connection established");
        listener_->authOk(authMethod_);
    } else if (StringUtil::startsWith(status, "HTTP/1.1 401")) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "receive", "Received 401 Unauthorized");
        proxyAuthRequired(reply);
    } else if (StringUtil::startsWith(status, "HTTP/1.1 407")) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "receive", "Received 407 Proxy Authentication Required");
        proxyAuthRequired(reply);
    } else {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "receive",
                  "Unexpected input, will try to reconnect, input = " + HeaderSecretMask::maskText(status));
        fail(ConnectError::HTTP_UNKNOWN_INPUT);
    }
}

void ProxyAuthenticator::proxyAuthRequired(const std::string& reply)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "proxyAuthRequired",
              "Searching for " + HEADER + " in input = " + HeaderSecretMask::maskText(reply));
    isNoneSupported_ = false;
    std::vector<std::string> lines;
    StringUtil::split(reply, "\r\n", &lines);
    bool digestOffered = false;
    // Header lines only: the status line before them, the body after the empty line.
    for (size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
        if (const std::optional<std::string> value = headerValue(lines[i], "Proxy-Authenticate")) {
            digestOffered = learnOffer(*value, digestOffered) || digestOffered;
        }
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "proxyAuthRequired", "Cannot find '" + HEADER + "' (anymore?)");

    const Next next = nextStep(digestOffered);
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "proxyAuthRequired",
              "Http-proxy want auth-methods: \n reconnectTcp = " + flagText(next == Next::RECONNECT) +
                  "\n isNoneSupported = " + flagText(isNoneSupported_) + "\n isBasicSupported = " +
                  flagText(isBasicSupported_) + "\n isDigestSupported = " + flagText(isDigestSupported_) +
                  "\n isNtlmSupported = " + flagText(isNtlmSupported_) + "\n");
    switch (next) {
    case Next::REFUSED:
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "proxyAuthRequired",
                  "Http-proxy refused the " + authMethod_ + " credentials, not sending them again");
        refused_ = true;
        fail(ConnectError::HTTP_NO_AUTH_CRED);
        return;
    case Next::SAME_CONNECTION:
        start();
        return;
    case Next::RECONNECT:
        if (sent_ == Sent::DIGEST) {
            staleNonceRenewed_ = true;
        }
        ntlmChallenge_.clear();
        listener_->reconnectTcp();
        return;
    }
}

bool ProxyAuthenticator::learnOffer(const std::string& value, bool digestTaken)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "proxyAuthRequired",
              "Inspecting input = " + HeaderSecretMask::maskChallenge(value));
    const auto [scheme, params] = splitOffer(value);
    if (isScheme(scheme, "Basic")) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "proxyAuthRequired", "Basic is supported in HTTP-proxy, get realm");
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "proxyAuthRequired", "Basic realm = '" + params + "'");
        isBasicSupported_ = true;
    } else if (isScheme(scheme, "Digest")) {
        return learnDigest(params, digestTaken);
    } else if (isScheme(scheme, "NTLM")) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "proxyAuthRequired", "NTLM is supported in HTTP-proxy, get challenge");
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "proxyAuthRequired",
                  "Token = " + HeaderSecretMask::maskChallenge(value));
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "proxyAuthRequired",
                  "Token.length() = " + std::to_string(value.size()));
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "proxyAuthRequired", "NTLM.lenght() = 4");
        if (!params.empty()) {
            ntlmChallenge_ = params;
        }
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "proxyAuthRequired",
                  "NTLM challenge = '" + (ntlmChallenge_.empty() ? "" : SECRET) + "'");
        isNtlmSupported_ = true;
    } else if (isScheme(scheme, "Kerberos")) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "proxyAuthRequired",
                  "Kerberos is supported in HTTP-proxy, but this is NOT implemented in VDC, ignoring");
    } else {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "proxyAuthRequired",
                  "Unknown auth-method, " + HeaderSecretMask::maskChallenge(value));
    }
    return false;
}

bool ProxyAuthenticator::learnDigest(const std::string& params, bool digestTaken)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "proxyAuthRequired", "Digest is supported in HTTP-proxy, get challenge");
    std::string refusal;
    std::optional<DigestChallenge> challenge = DigestChallenge::parse(params, &refusal);
    if (challenge && refusal.empty()) {
        refusal = challenge->unsupportedBecause();
    }
    if (!refusal.empty()) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "proxyAuthRequired", "Unusable Digest challenge, " + refusal);
        return false;
    }
    // The proxy lists its preferred challenge first.
    if (!digestTaken) {
        digestChallenge_ = std::move(challenge);
        digestChallengeText_ = params;
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "proxyAuthRequired", "Digest challenge = '" + params + "'");
        isDigestSupported_ = true;
    }
    return true;
}

ProxyAuthenticator::Next ProxyAuthenticator::nextStep(bool digestOffered) const
{
    switch (sent_) {
    case Sent::NTLM_NEGOTIATE:
        // The type-2 answer belongs to this connection.
        return ntlmChallenge_.empty() ? Next::REFUSED : Next::SAME_CONNECTION;
    case Sent::DIGEST: {
        // An outdated nonce is renewed once; the proxy closes an HTTP/1.0 connection after a 407.
        const bool renewed = digestOffered && digestChallenge_->isStale() &&
                             digestChallenge_->get("nonce") != usedNonce_ && !staleNonceRenewed_;
        return renewed ? Next::RECONNECT : Next::REFUSED;
    }
    case Sent::BASIC:
    case Sent::NTLM_AUTHENTICATE:
        return Next::REFUSED;
    case Sent::NOTHING:
    case Sent::NONE:
        break;
    }
    return Next::RECONNECT;
}

void ProxyAuthenticator::fail(ConnectError* error)
{
    listener_->authError(error);
}
