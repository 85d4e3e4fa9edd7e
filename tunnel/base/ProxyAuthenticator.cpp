/*
 * Gets a CONNECT through an HTTP proxy, logging in with NTLM, Digest or Basic if asked. The owner
 * calls start for each new TCP connection and passes the proxy's answers to receive. The first
 * request carries no credentials; a 401 or 407 teaches the offered schemes, after which the owner
 * is asked to reconnect and the next start sends the best usable one. state_ records which request
 * is out and decides how an answer is read, while offers and challenges are kept across
 * connections. The result reaches the listener as authOk or authError.
 */
#include "tunnel/base/ProxyAuthenticator.h"

#include "sdk/core/ConnectError.h"
#include "tunnel/base/AuthenticatorListener.h"
#include "tunnel/base/AuthenticatorSender.h"
#include "tunnel/base/HeaderSecretMask.h"
#include "tunnel/base/NtlmUtil.h"
#include "util/Base64.h"
#include "util/StringUtil.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"
#include "util/Utils.h"

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

const char* const ProxyAuthenticator::CLASSNAME = "ProxyAuthenticator";

namespace {

// Used in log text only; the header lines themselves are matched by name in headerValue.
const std::string HEADER = "Proxy-Authenticate: ";
// Takes the place of credentials and tokens in log text.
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
    // "Digest realm=x" gives "Digest" and "realm=x"; a bare "NTLM" gives an empty second part,
    // which learnOffer reads as an offer without a challenge.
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
    // Splits at the first colon, so a value with colons of its own stays whole.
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
        // Compared as unsigned: where char is signed, bytes from 0x80 up would be negative and
        // count as control characters. CR and LF must be refused, as they would end the header
        // line early.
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

using State = ProxyAuthenticator::State;

// The moves state_ is given as allowed. OPEN and FAILED have no way out, and NONE_SENT is reached
// from START alone, so the request without credentials goes out once.
const std::initializer_list<std::pair<State, State>> ALLOWED_MOVES = {
    {State::START, State::NONE_SENT},
    {State::START, State::FAILED},
    {State::NONE_SENT, State::OPEN},
    {State::NONE_SENT, State::RECONNECTING},
    {State::NONE_SENT, State::FAILED},
    {State::RECONNECTING, State::BASIC_SENT},
    {State::RECONNECTING, State::DIGEST_SENT},
    {State::RECONNECTING, State::NTLM_NEGOTIATE_SENT},
    {State::RECONNECTING, State::FAILED},
    {State::BASIC_SENT, State::OPEN},
    {State::BASIC_SENT, State::FAILED},
    // A renewed nonce is answered on a new connection.
    {State::DIGEST_SENT, State::RECONNECTING},
    {State::DIGEST_SENT, State::OPEN},
    {State::DIGEST_SENT, State::FAILED},
    {State::NTLM_NEGOTIATE_SENT, State::NTLM_AUTHENTICATE_SENT},
    {State::NTLM_NEGOTIATE_SENT, State::OPEN},
    {State::NTLM_NEGOTIATE_SENT, State::FAILED},
    {State::NTLM_AUTHENTICATE_SENT, State::OPEN},
    {State::NTLM_AUTHENTICATE_SENT, State::FAILED},
};

// The name of the request a state has sent, as the owner is told it; empty where none is out.
std::string methodName(State sent)
{
    // awaitsReply relies on this too: an empty name means that no answer is expected. A new state
    // with a request out needs a case here, or its answer would be dropped.
    switch (sent) {
    case State::NONE_SENT:
        return "NONE";
    case State::BASIC_SENT:
        return "BASIC";
    case State::DIGEST_SENT:
        return "DIGEST";
    case State::NTLM_NEGOTIATE_SENT:
    case State::NTLM_AUTHENTICATE_SENT:
        return "NTLM";
    default:
        return "";
    }
}

} // namespace

ProxyAuthenticator::ProxyAuthenticator(std::string zrvHost, int zrvPort, ProxyCredentials credentials)
    : zrvHost_(std::move(zrvHost)),
      zrvPort_(zrvPort),
      credentials_(std::move(credentials)),
      state_(START, stateName, ALLOWED_MOVES, TGroup::TUNNEL, CLASSNAME)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "ProxyAuthenticator", "Creating, zrvHost = " + zrvHost_);
}

const char* ProxyAuthenticator::stateName(State state)
{
    // Indexed by the state's value, so the names must keep the order of the enum.
    static const char* const names[] = {"START",       "NONE_SENT",           "RECONNECTING",           "BASIC_SENT",
                                        "DIGEST_SENT", "NTLM_NEGOTIATE_SENT", "NTLM_AUTHENTICATE_SENT", "OPEN",
                                        "FAILED"};
    return names[state];
}

// Needed before start: results and reconnect requests go straight to it.
void ProxyAuthenticator::setListener(AuthenticatorListener* listener)
{
    listener_ = listener;
}

// Needed before start, which may send at once.
void ProxyAuthenticator::setSender(AuthenticatorSender* sender)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "setSender", "Set sender");
    sender_ = sender;
}

// The request line only; each sender adds its headers and the empty line that ends the head.
std::string ProxyAuthenticator::getConnectHead() const
{
    return "CONNECT " + zrvHost_ + ":" + std::to_string(zrvPort_) + " HTTP/1.0\r\n";
}

// The owner calls it when a TCP connection to the proxy is up: the first one, and each one it was
// asked for.
void ProxyAuthenticator::start()
{
    if (state_.is(OPEN)) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "start", "The tunnel is open, nothing to send");
        return;
    }
    // endedWith_ holds the error of the earlier failure, so a further start passes on the same one
    // instead of trying again.
    if (state_.is(FAILED)) {
        fail(endedWith_);
        return;
    }
    // A second request on top of an open one would make it unclear which of them the next answer
    // belongs to.
    if (awaitsReply()) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "start",
                  "The " + methodName(state_.get()) + " request still waits for its answer");
        return;
    }
    // The host is written into the request line, where a blank or line break would change its
    // meaning. Tested ahead of both kinds of request below.
    if (zrvHost_.empty() || !fitsHeader(zrvHost_, false)) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "start", "Tunnel-server host cannot go into a request line");
        fail(ConnectError::BAD_SERVER_ADDR);
        return;
    }
    // The first request shows whether the proxy wants a login at all, and which. Past this branch
    // the state is RECONNECTING.
    if (state_.is(START)) {
        sendNoneRequest();
        return;
    }
    sendPreferredRequest();
}

// Runs on a new connection from start, and on the same one from proxyAuthRequired for the second
// NTLM message.
void ProxyAuthenticator::sendPreferredRequest()
{
    const std::optional<Scheme> scheme = preferredScheme();
    // No offer at all is told apart from an offer without matching credentials, which ends in
    // HTTP_NO_AUTH_CRED.
    if (!scheme) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "start", "No authentication-method supported");
        fail(ConnectError::HTTP_UNSUPP_AUTH);
        return;
    }
    switch (*scheme) {
    case NTLM:
        sendNtlmRequest();
        return;
    case DIGEST:
        sendDigestRequest();
        return;
    case BASIC:
    // preferredScheme never returns SCHEME_COUNT; the label only completes the switch.
    case SCHEME_COUNT:
        sendBasicRequest();
        return;
    }
}

std::optional<ProxyAuthenticator::Scheme> ProxyAuthenticator::preferredScheme() const
{
    std::optional<Scheme> firstOffered;
    // Tried in order of preference. If the proxy offers NTLM and Basic but only Basic credentials
    // exist, Basic is chosen; if none exist, NTLM is returned. In the middle of an NTLM exchange
    // the choice is NTLM again, since it stands first and offers are not withdrawn.
    for (const Scheme scheme : {NTLM, DIGEST, BASIC}) {
        if (offered_.test(scheme) && hasCredentials(scheme)) {
            return scheme;
        }
        if (offered_.test(scheme) && !firstOffered) {
            firstOffered = scheme;
        }
    }
    // Its request reports the missing credentials.
    return firstOffered;
}

bool ProxyAuthenticator::hasCredentials(Scheme scheme) const
{
    switch (scheme) {
    case BASIC:
        return credentials_.hasBasic();
    case DIGEST:
        return credentials_.hasDigest();
    case NTLM:
        return credentials_.hasNtlm();
    case SCHEME_COUNT:
        break;
    }
    return false;
}

void ProxyAuthenticator::sendNoneRequest()
{
    const std::string request = getConnectHead() + "\r\n";
    // No secret in it, so the logged text is the request itself.
    sendRequest(request, request, NONE_SENT);
}

void ProxyAuthenticator::sendBasicRequest()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "sendBasicRequest", "Send basic, my credentials are: '" + SECRET + "'");
    // The encoded credentials form a single word, so blanks are refused as well as control
    // characters.
    if (!credentials_.hasBasic() || !fitsHeader(credentials_.encoded(), false)) {
        fail(ConnectError::HTTP_NO_AUTH_CRED);
        return;
    }
    const std::string head = getConnectHead() + "Proxy-Authorization: Basic ";
    // The second text goes to the log; it differs from the first only in the masked credentials.
    sendRequest(head + credentials_.encoded() + "\r\n\r\n", head + SECRET + "\r\n\r\n", BASIC_SENT);
}

void ProxyAuthenticator::sendDigestRequest()
{
    const std::string& user = credentials_.user();
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "sendDigestRequest",
              "Send digest, username = " + user + ", pwd = " + SECRET + ", digestChallenge = '" + digestChallengeText_ +
                  "'");
    // A user name may contain blanks, because it travels inside a directive and not as a bare
    // word.
    if (!credentials_.hasDigest() || !fitsHeader(user, true) || !digestChallenge_) {
        fail(ConnectError::HTTP_NO_AUTH_CRED);
        return;
    }
    const std::string nonce = digestChallenge_->get("nonce");
    // Digest wants the number of requests made with this nonce: 1 for a new one, 2 when the same
    // one is answered again. It must be compared before usedNonce_ is overwritten.
    nonceCount_ = nonce == usedNonce_ ? nonceCount_ + 1 : 1;
    usedNonce_ = nonce;
    // Counts answers across all nonces; nextStep uses it to allow a single renewal.
    ++digestAnswers_;
    // Must equal the target in the request line, since the proxy computes its hash over the same
    // text.
    const std::string uri = zrvHost_ + ":" + std::to_string(zrvPort_);
    const std::string directives = digestChallenge_->answer("CONNECT", uri, user, credentials_.password(),
                                                            Utils::generateRandom(CNONCE_DIGITS), nonceCount_);
    const std::string head = getConnectHead() + "Proxy-Authorization: Digest ";
    sendRequest(head + directives + "\r\n\r\n", head + SECRET + "\r\n\r\n", DIGEST_SENT);
}

void ProxyAuthenticator::sendNtlmRequest()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "sendNtlmRequest",
              "Send NTLM, host = " + credentials_.workstation() + ", domain = " + credentials_.domain() +
                  ", user = " + credentials_.user() + ", pwd = " + SECRET + ", ntlmChallenge = '" +
                  (ntlmChallenge_.empty() ? "" : SECRET) + "'");
    if (!credentials_.hasNtlm()) {
        fail(ConnectError::HTTP_NO_AUTH_CRED);
        return;
    }
    // Decided before nextNtlmMessage, which clears the challenge. Afterwards a type-3 message
    // would be taken for a type-1, and the answer to it judged wrongly.
    const State sent = ntlmChallenge_.empty() ? NTLM_NEGOTIATE_SENT : NTLM_AUTHENTICATE_SENT;
    const std::string message = nextNtlmMessage();
    // The failure has already been reported by nextNtlmMessage; another fail here would report it
    // twice.
    if (message.empty()) {
        return;
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "sendNtlmRequest", "Have NTLM-request \n\n" + SECRET + "\n");
    // NTLM logs in a connection, not a single request, so the proxy is asked to keep it open
    // between the two messages; HTTP/1.0 would close it by default.
    const std::string head = getConnectHead() + "Host: " + zrvHost_ +
                             "\r\nContent-Length: 0\r\nProxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n"
                             "Proxy-authorization: NTLM ";
    const std::string encoded =
        Base64::encode(reinterpret_cast<const unsigned char*>(message.data()), static_cast<unsigned>(message.size()));
    sendRequest(head + encoded + "\r\n\r\n", head + SECRET + "\r\n\r\n", sent);
}

// Without a stored challenge this gives the type-1 message, with one the type-3 answer. An empty
// result means that fail has been called and nothing may be sent.
std::string ProxyAuthenticator::nextNtlmMessage()
{
    const ProxyCredentials& c = credentials_;
    std::string message;
    if (ntlmChallenge_.empty()) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "sendNtlmRequest", "Have no challenge, ask HTTP-proxy for it");
        message = NtlmUtil::getNtlmChallengeRequest(c.domain(), c.workstation());
    } else {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "sendNtlmRequest",
                  "Have challenge, go authenticate, input ntlmChallengeClear is \n\n" + SECRET + "\n");
        const std::optional<NtlmChallenge> challenge = NtlmUtil::getNtlmChallenge(Base64::decode(ntlmChallenge_));
        ntlmChallenge_.clear(); // answered once at most
        // A challenge that cannot be decoded is the proxy's bad input, so it gets another error
        // than a message that cannot be built from our own data.
        if (!challenge) {
            fail(ConnectError::HTTP_UNKNOWN_INPUT);
            return {};
        }
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "sendNtlmRequest", "Input challenge = " + SECRET);
        message =
            NtlmUtil::getNtlmAuthenticationRequest(c.domain(), c.workstation(), c.user(), c.password(), *challenge);
    }
    // Covers both message types: names too long, no random challenge, or a hash that is not
    // available.
    if (message.empty()) {
        fail(ConnectError::HTTP_NO_AUTH_CRED);
    }
    return message;
}

void ProxyAuthenticator::sendRequest(const std::string& request, const std::string& loggedRequest, State sent)
{
    // The NTLM requests are left out here; sendNtlmRequest logs its own masked line.
    if (sent != NTLM_NEGOTIATE_SENT && sent != NTLM_AUTHENTICATE_SENT) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "sendRequest", "Request = \n" + loggedRequest);
    }
    // Moved before sending, so that an answer coming in during send would find its request
    // recorded, and a failed send leaves from the right state.
    state_.moveTo(sent);
    if (!sender_->send(request.data(), static_cast<int>(request.size()))) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "sendRequest", "Cannot send the " + methodName(sent) + " request");
        fail(ConnectError::TCP_LOST);
    }
}

bool ProxyAuthenticator::awaitsReply() const
{
    return !methodName(state_.get()).empty();
}

void ProxyAuthenticator::receive(char* data, int length)
{
    // A negative length counts as empty; cast directly, it would become a huge size.
    const std::string reply(data, static_cast<size_t>(std::max(length, 0)));
    const std::string logged = HeaderSecretMask::maskText(reply);
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "receive", "Received " + StringUtil::toPrintString(logged));
    // Nothing is asked for before the first request, while reconnecting, or after the end, so such
    // input must not change the state.
    if (!awaitsReply()) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "receive",
                  "No request waits for an answer in state " + std::string(state_.name()) + ", input dropped");
        return;
    }
    // HTTP/1.0 and HTTP/1.1 status lines compare alike.
    std::string status = reply;
    // Position 7 is the minor version: "HTTP/1.0 407" becomes "HTTP/1.1 407". Only the copy
    // changes; the reply is passed on as received. Shorter input stays as it is and ends as
    // unexpected.
    if (status.size() >= 8) {
        status[7] = '1';
    }
    if (StringUtil::startsWith(status, "HTTP/1.1 200")) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "receive", "Received 200 Connection established");
        // Read before the move, because OPEN has no method name and authOk would get an empty
        // text.
        const std::string method = methodName(state_.get());
        state_.moveTo(OPEN);
        listener_->authOk(method);
    } else if (StringUtil::startsWith(status, "HTTP/1.1 401")) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "receive", "Received 401 Unauthorized");
        // Handled like a 407, but only Proxy-Authenticate lines count as offers. If the first
        // answer is a 401 without one, the next start ends with HTTP_UNSUPP_AUTH.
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

// Learns all offers of the reply first and decides afterwards, since the decision depends on the
// NTLM token and the Digest nonce found in the headers.
void ProxyAuthenticator::proxyAuthRequired(const std::string& reply)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "proxyAuthRequired",
              "Searching for " + HEADER + " in input = " + HeaderSecretMask::maskText(reply));
    std::vector<std::string> lines;
    StringUtil::split(reply, "\r\n", &lines);
    bool digestOffered = false;
    // Header lines only: the status line before them, the body after the empty line.
    for (size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
        if (const std::optional<std::string> value = headerValue(lines[i], "Proxy-Authenticate")) {
            // learnOffer stands on the left on purpose: the other way round, the lines after a
            // usable Digest offer would be skipped.
            digestOffered = learnOffer(*value) || digestOffered;
        }
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "proxyAuthRequired", "Cannot find '" + HEADER + "' (anymore?)");

    const Next next = nextStep(digestOffered);
    // After a 401/407 the request without credentials is never sent again.
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "proxyAuthRequired",
              "Http-proxy want auth-methods: \n reconnectTcp = " + flagText(next == Next::RECONNECT) +
                  "\n isNoneSupported = " + flagText(false) + "\n isBasicSupported = " +
                  flagText(offered_.test(BASIC)) + "\n isDigestSupported = " + flagText(offered_.test(DIGEST)) +
                  "\n isNtlmSupported = " + flagText(offered_.test(NTLM)) + "\n");
    switch (next) {
    case Next::REFUSED:
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "proxyAuthRequired",
                  "Http-proxy refused the " + methodName(state_.get()) + " credentials, not sending them again");
        // The same credentials would be refused again, and repeated attempts may lock an account.
        fail(ConnectError::HTTP_NO_AUTH_CRED);
        return;
    case Next::SAME_CONNECTION:
        // The state stays NTLM_NEGOTIATE_SENT until the type-3 message moves it on; reconnecting
        // here would make the token worthless.
        sendPreferredRequest();
        return;
    case Next::RECONNECT:
        // A token from the old connection means nothing on the next one. With it cleared, NTLM
        // starts over with a type-1 message.
        ntlmChallenge_.clear();
        // Comes before the report: were start called from inside reconnectTcp, it would otherwise
        // find a request still waiting and send nothing.
        state_.moveTo(RECONNECTING);
        listener_->reconnectTcp();
        return;
    }
}

// True only for a usable Digest challenge in this line. nextStep needs to know that it came with
// the current reply, as digestChallenge_ may date from an earlier one.
bool ProxyAuthenticator::learnOffer(const std::string& value)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "proxyAuthRequired",
              "Inspecting input = " + HeaderSecretMask::maskChallenge(value));
    const auto [scheme, params] = splitOffer(value);
    if (isScheme(scheme, "Basic")) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "proxyAuthRequired", "Basic is supported in HTTP-proxy, get realm");
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "proxyAuthRequired", "Basic realm = '" + params + "'");
        offered_.set(BASIC);
    } else if (isScheme(scheme, "Digest")) {
        return learnDigest(params);
    } else if (isScheme(scheme, "NTLM")) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "proxyAuthRequired", "NTLM is supported in HTTP-proxy, get challenge");
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "proxyAuthRequired",
                  "Token = " + HeaderSecretMask::maskChallenge(value));
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "proxyAuthRequired",
                  "Token.length() = " + std::to_string(value.size()));
        // "lenght" is the established log text, kept byte for byte.
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "proxyAuthRequired", "NTLM.lenght() = 4");
        // A bare "NTLM" is just an offer. As an answer to the type-1 message it leaves the
        // challenge empty, which nextStep takes as a refusal.
        if (!params.empty()) {
            ntlmChallenge_ = params;
        }
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "proxyAuthRequired",
                  "NTLM challenge = '" + (ntlmChallenge_.empty() ? "" : SECRET) + "'");
        offered_.set(NTLM);
    } else if (isScheme(scheme, "Kerberos")) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "proxyAuthRequired",
                  "Kerberos is supported in HTTP-proxy, but this is NOT implemented in VDC, ignoring");
    } else {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "proxyAuthRequired",
                  "Unknown auth-method, " + HeaderSecretMask::maskChallenge(value));
    }
    return false;
}

// A later usable challenge replaces an earlier one, also within one reply: the last one is answered.
bool ProxyAuthenticator::learnDigest(const std::string& params)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "proxyAuthRequired", "Digest is supported in HTTP-proxy, get challenge");
    std::string refusal;
    std::optional<DigestChallenge> challenge = DigestChallenge::parse(params, &refusal);
    // Two hurdles: the text must parse, and what it asks for must be supported. Either one leaves
    // its reason in refusal.
    if (challenge && refusal.empty()) {
        refusal = challenge->unsupportedBecause();
    }
    if (!refusal.empty()) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "proxyAuthRequired", "Unusable Digest challenge, " + refusal);
        // Leaves an earlier challenge and the DIGEST offer untouched.
        return false;
    }
    digestChallenge_ = std::move(challenge);
    // Kept for the log only; answers are made from the parsed challenge.
    digestChallengeText_ = params;
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "proxyAuthRequired", "Digest challenge = '" + params + "'");
    offered_.set(DIGEST);
    return true;
}

// Judges a 401 or 407 by the request it answers: whether the login goes on here, needs a new
// connection or is over.
ProxyAuthenticator::Next ProxyAuthenticator::nextStep(bool digestOffered) const
{
    switch (state_.get()) {
    case NTLM_NEGOTIATE_SENT:
        // The type-2 answer belongs to this connection.
        return ntlmChallenge_.empty() ? Next::REFUSED : Next::SAME_CONNECTION;
    // Say nonce A was answered and the proxy sends nonce B marked stale: digestAnswers_ is 1, so B
    // is answered on a new connection. If that is turned down too, the count is 2 and the
    // credentials count as refused, which prevents an endless loop.
    case DIGEST_SENT: {
        // An outdated nonce is renewed once; the proxy closes an HTTP/1.0 connection after a 407.
        const bool renewed = digestOffered && digestChallenge_->isStale() &&
                             digestChallenge_->get("nonce") != usedNonce_ && digestAnswers_ == 1;
        return renewed ? Next::RECONNECT : Next::REFUSED;
    }
    // These requests carried the full credentials, so another 401 or 407 means that they were not
    // accepted.
    case BASIC_SENT:
    case NTLM_AUTHENTICATE_SENT:
        return Next::REFUSED;
    // Reached with NONE_SENT alone, since receive drops input in the states where no request is
    // out.
    default:
        return Next::RECONNECT;
    }
}

// The error and the state are set before the report, so a listener that calls back in meets the
// final state. Callers do nothing more after it than return.
void ProxyAuthenticator::fail(ConnectError* error)
{
    endedWith_ = error;
    state_.moveTo(FAILED);
    listener_->authError(error);
}
