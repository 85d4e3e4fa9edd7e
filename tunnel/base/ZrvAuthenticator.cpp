/*
 * Runs the client's side of the login as a text dialogue over an attached sender and reports the
 * outcome to an attached listener. start() sends the client id; after that each received frame is
 * handled by its text alone, with no record of the phase, so the server's messages drive the
 * order. A challenge leads through getChallengeResp and getPwdHash to an "r1" answer, and the
 * initial-message response leads to the protocol-version request. Listener and sender must both be
 * set before start(), since they are used without a null check.
 */
#include "tunnel/base/ZrvAuthenticator.h"

#include "net/NetUtil.h"
#include "sdk/core/Config.h"
#include "sdk/core/ConnectError.h"
#include "sdk/core/Subsystems.h"
#include "tunnel/base/AuthenticatorListener.h"
#include "tunnel/base/AuthenticatorSender.h"
#include "tunnel/base/TunnelConfig.h"
#include "util/StringUtil.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"
#include "util/Utils.h"

#include <algorithm>

const char* const ZrvAuthenticator::CLASSNAME = "ZrvAuthenticator";
const std::string ZrvAuthenticator::METHOD = "ZLGN";
const std::string ZrvAuthenticator::URL = "zrv2";

namespace {

const std::string SECRET = "*****";
// Constant because every challenge is answered once with a new cnonce. It is sent and also hashed,
// and both places must carry the same text.
const std::string NONCE_COUNT = "00000001";
constexpr unsigned CLIENT_ID_DIGITS = 5;
constexpr unsigned CNONCE_DIGITS = 8;
constexpr size_t HASH_DIGITS = 32;
// The challenge: "c1", realm, two unused lines, qop, nonce.
constexpr size_t CHALLENGE_LINES = 6;
constexpr size_t REALM_LINE = 1;
constexpr size_t QOP_LINE = 4;
constexpr size_t NONCE_LINE = 5;
// Where the response stands in the "r1" message.
constexpr size_t RESPONSE_LINE = 4;

// Lower case is required because the digest key is made from the characters, not the value they
// spell: 'a' is byte 61 in hex, 'A' is 41, so an upper-case hash would give another key.
bool isStoredHash(const std::string& hash)
{
    return hash.size() == HASH_DIGITS && std::all_of(hash.begin(), hash.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The last line is terminated too: {"VD-im2", "host-12345"} becomes "VD-im2", CR LF, "host-12345",
// CR LF.
std::string joinedLines(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& line : lines) {
        out += line + Authenticator::CRNL;
    }
    return out;
}

} // namespace

// The id is fixed for the life of the object, so the first message and the later challenge
// response carry the same one.
ZrvAuthenticator::ZrvAuthenticator() : clientId_(NetUtil::getHostName() + "-" + Utils::generateRandom(CLIENT_ID_DIGITS))
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "ZrvAuthenticator", "Creating");
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "ZrvAuthenticator", "Client id is " + clientId_);
}

void ZrvAuthenticator::setListener(AuthenticatorListener* listener)
{
    listener_ = listener;
}

void ZrvAuthenticator::setSender(AuthenticatorSender* sender)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "setSender", "Set sender");
    sender_ = sender;
}

std::string ZrvAuthenticator::getProtocolVersionReq() const
{
    return "pn" + CRNL + PROTOCOL_VERSION + CRNL;
}

void ZrvAuthenticator::start()
{
    const std::string message = joinedLines({"VD-im2", clientId_});
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "start", "Sending auth-request = " + StringUtil::toPrintString(message));
    send(message);
}

void ZrvAuthenticator::receive(char* data, int length)
{
    // A negative length counts as 0; cast directly to size_t it would become a huge size.
    const std::string text(data, static_cast<size_t>(std::max(length, 0)));
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "receive",
              "Received " + std::to_string(text.size()) + " bytes, " + StringUtil::toPrintString(text));
    // Challenge and reject are matched by prefix because more text may follow; the two positive
    // responses must match in full, so any extra byte ends in the unknown-input error.
    if (StringUtil::startsWith(text, C1_CHALLENGE_REQ)) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "receive", "Received challenge-request, sending challenge response");
        answerChallenge(text);
    } else if (text == VD_IM_99) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "receive",
                  "Received initial-message response, sending protocol-version");
        send(getProtocolVersionReq());
    } else if (text == VD_PN_99) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "receive", "Received protocol-version response, auth ok in zrv :)");
        listener_->authOk("");
    } else if (StringUtil::startsWith(text, REJECT)) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "receive", "Received reject response, zrv rejected the auth");
        listener_->authError(ConnectError::VD_AUTH_REJECT);
    } else {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "receive",
                  "ERROR: Unknown input = " + StringUtil::toPrintString(text));
        listener_->authError(ConnectError::VD_AUTH_UNKNOWN_INPUT);
    }
}

void ZrvAuthenticator::answerChallenge(const std::string& challenge)
{
    ConnectError* error = nullptr;
    std::vector<std::string> lines = getChallengeResp(challenge, &error);
    // No lines means failure, and each path in getChallengeResp that returns none has set error
    // before, so the listener gets a reason.
    if (lines.empty()) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "receive", "Nothing to send");
        listener_->authError(error);
        return;
    }
    const std::string message = joinedLines(lines);
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "receive", "Send challenge-response, " + maskedForLog(message));
    send(message);
}

std::string ZrvAuthenticator::maskedForLog(const std::string& message)
{
    const std::string head = "r1" + CRNL;
    if (message.compare(0, head.size(), head) != 0)
        return message;
    std::vector<std::string> lines;
    StringUtil::split(message, CRNL, &lines);
    // The lines are "r1" 0, cnonce 1, nonce 2, count 3, response 4, so at least five are needed
    // before index 4 is written. RESPONSE_LINE must follow any change to the order in
    // getChallengeResp, or the wrong line is masked.
    if (lines.size() <= RESPONSE_LINE)
        return message;
    lines[RESPONSE_LINE] = SECRET;
    return joinedLines(lines);
}

std::vector<std::string> ZrvAuthenticator::getChallengeResp(const std::string& challenge, ConnectError** error)
{
    std::vector<std::string> pieces;
    StringUtil::split(challenge, CRNL, &pieces);
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "getChallengeResp",
              "Received " + std::to_string(pieces.size()) + " elements, first elem is " +
                  (pieces.empty() ? "" : StringUtil::toPrintString(pieces[0])));
    // The nonce is read at index 5, so six lines are the minimum; further lines are ignored.
    if (pieces.size() < CHALLENGE_LINES) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "getChallengeResp",
                  "Challenge has " + std::to_string(pieces.size()) + " lines, needs " +
                      std::to_string(CHALLENGE_LINES));
        *error = ConnectError::VD_AUTH_UNKNOWN_INPUT;
        return {};
    }
    const std::string& realm = pieces[REALM_LINE];
    const std::string& qop = pieces[QOP_LINE];
    const std::string& nonce = pieces[NONCE_LINE];
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "getChallengeResp",
              "realm = " + StringUtil::toPrintString(realm) + ", qop = " + StringUtil::toPrintString(qop) +
                  ", nonce = " + StringUtil::toPrintString(nonce));
    Config* config = Subsystems::getConfig();
    // Checked before any hash is fetched, as the password hash is bound to the realm. A missing
    // configuration counts as a mismatch.
    if (config == nullptr || realm != config->getServiceRealm()) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "getChallengeResp", "Realm is NOT ok");
        *error = ConnectError::VD_AUTH_UNKNOWN_INPUT;
        return {};
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "getChallengeResp", "Realm is ok");

    const std::string hash = getPwdHash(realm, error);
    if (hash.empty()) {
        return {};
    }
    const std::string cnonce = Utils::generateRandom(CNONCE_DIGITS);
    const std::string userId = TunnelConfig::ifc()->getUserId();
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "getChallengeResp",
              "\n userId = " + userId + "\n method = " + METHOD + "\n url = " + URL + "\n nonceCount = " + NONCE_COUNT +
                  "\n cnonce = " + cnonce + "\n pwdHash = " + SECRET);
    // Depends only on the two constants, so it is the same for every login.
    const std::string ha2 = StringUtil::getHexHash(METHOD + COLON + URL);
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "getChallengeResp", "ha2 = " + ha2);
    // The server keys the digest with the hash text spelled out in hex once more.
    const std::string key = StringUtil::toHexString(reinterpret_cast<const unsigned char*>(hash.data()), hash.size());
    // The order of the parts is fixed by the digest. Nonce, count and cnonce also travel in the
    // answer, which lets the server repeat the calculation. In the key, a hash beginning "a1"
    // appears as "6131".
    const std::string response =
        StringUtil::getHexHash(key + COLON + nonce + COLON + NONCE_COUNT + COLON + cnonce + COLON + qop + COLON + ha2);
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "getChallengeResp", "UserId = " + userId + ", challenge hash = " + SECRET);
    // The last line is "auth" whatever qop the challenge named: only the digest takes that.
    return {"r1", cnonce, nonce, NONCE_COUNT, response, userId, URL, clientId_, "auth"};
}

// Looks for the hash in a fixed order: a clear password wins over a stored hash, so a changed
// password replaces an outdated one. *error is preset to VD_AUTH_DATA_MISS and stays so even on
// success; it means something only when the result is empty.
std::string ZrvAuthenticator::getPwdHash(const std::string& realm, ConnectError** error)
{
    TunnelConfig* config = TunnelConfig::ifc();
    const std::string userId = config->getUserId();
    const std::string password = config->getUserPassword();
    const std::string storedHash = config->getUserPasswordHash();
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "getPwdHash",
              "UserId from my cfg-file = " + userId + ", " + std::to_string(userId.size()) + " chars");
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "getPwdHash", "Pwd from my cfg-file = " + SECRET);
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "getPwdHash",
              "Hash from my cfg-file = " + SECRET + ", " + std::to_string(storedHash.size()) + " chars");
    *error = ConnectError::VD_AUTH_DATA_MISS;
    if (userId.empty()) {
        return {};
    }
    if (!password.empty()) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "getPwdHash", "No stored hash, calc new and save it to file");
        const std::string hash = StringUtil::getHexHash(userId + COLON + realm + COLON + password);
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "getPwdHash", "Password hash hex: " + SECRET);
        // The saved hash covers user id, realm and password together, so it stops fitting when any
        // of them changes. With the password still configured, it is computed and saved again at
        // each challenge.
        config->setUserPasswordHash(hash);
        return hash;
    }
    if (storedHash.empty()) {
        return {};
    }
    // An unusable stored hash fails with the same error as an absent one; only the trace tells
    // them apart.
    if (!isStoredHash(storedHash)) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "getPwdHash", "Stored hash is not 32 lower-case hex digits");
        return {};
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "getPwdHash", "Using stored hash");
    return storedHash;
}

// A refused message ends the login with TCP_LOST. The listener may be called before start() or
// receive() has returned, which is why the callers here send as their last step.
void ZrvAuthenticator::send(const std::string& message)
{
    if (!sender_->send(message.data(), static_cast<int>(message.size()))) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "send", "Cannot send to the tunnel server");
        listener_->authError(ConnectError::TCP_LOST);
    }
}
