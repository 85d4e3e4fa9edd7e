/*
 * Carries out the get and set commands against Config and the running managers, answering with a
 * result code and usually a reply text. Many getters pass through answer, which stores the value
 * and clears the reply; plain setters go through change, which compares, sets, saves and announces
 * in that order. The HTTP proxy setters can touch several settings at once, so they collect change
 * bits and announce them together at the end. Questions about live state go to the SIP and STUN
 * managers, where a missing manager shows as an empty optional.
 */
#include "sdk/base/Commands.h"

#include "net/HttpUtil.h"
#include "sdk/base/SignalHandler.h"
#include "sdk/core/ConfigListener.h"
#include "sdk/core/ConnectError.h"
#include "sdk/core/Subsystems.h"
#include "sip/SipManager.h"
#include "stun/StunManager.h"
#include "util/Base64.h"
#include "util/MD5.h"
#include "util/NumberFormat.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

#include <cstdio>
#include <functional>
#include <optional>

using Trace = TraceFunctor<TraceWrapper>;

const char* const Commands::CLASSNAME = "Commands";
const char* const Commands::VERSION = "3.0.0-0078";

const char* const Commands::SET_SUCCEEDED = "set succeeded";
const char* const Commands::SET_IGNORED = "set ignored (no changes)";
const char* const Commands::SET_FAILED = "set failed";
const char* const Commands::TURN_CREDENTIALS_KEPT = " (for this session only: TURN credentials are not saved)";
const char* const Commands::NOT_RUNNING = "NotRunning";
const char* const Commands::UNKNOWN_LOG_LEVEL = "unknown log level: ";

namespace {

// What the command handler asks of the STUN and SIP managers; none without the manager.
struct ManagerQueries {
    // The manager pointer is looked up afresh for each question and tested before use. The callers
    // turn an empty optional into NotRunning or a plain 0, or hand it on.
    static std::optional<std::string> askSip(std::string (SipManager::*question)() const)
    {
        const SipManager* sip = Subsystems::getSipMgr();
        return sip != nullptr ? std::optional<std::string>((sip->*question)()) : std::nullopt;
    }
    static std::optional<int> tunnelStatusCode()
    {
        SipManager* sip = Subsystems::getSipMgr();
        return sip != nullptr ? std::optional<int>(sip->getTunnelStatusCode()) : std::nullopt;
    }
    static std::optional<int> boundSipPort()
    {
        const SipManager* sip = Subsystems::getSipMgr();
        return sip != nullptr ? std::optional<int>(sip->getSipPort()) : std::nullopt;
    }
    static std::optional<int> localTunnelPort()
    {
        SipManager* sip = Subsystems::getSipMgr();
        return sip != nullptr ? std::optional<int>(sip->getLocalTunnelPort()) : std::nullopt;
    }
    static std::optional<std::string> registrations() { return askSip(&SipManager::displayRegistrations); }
    static std::optional<std::string> calls() { return askSip(&SipManager::displayCalls); }
    static std::optional<std::string> dump() { return askSip(&SipManager::getDump); }
    static std::optional<std::string> stunType() { return askSip(&SipManager::getStunType); }
    // Two kinds of nothing are kept apart: an empty optional means there is no SIP manager, while
    // a filled one holding a null pointer means the manager returned null. Test the optional
    // first, then the pointer inside it.
    static std::optional<const ConnectError*> tunnelConnectError()
    {
        SipManager* sip = Subsystems::getSipMgr();
        return sip != nullptr ? std::optional<const ConnectError*>(sip->getTunnelConnectError()) : std::nullopt;
    }
    static std::optional<std::string> natType()
    {
        const StunManager* stun = Subsystems::getStunMgr();
        return stun != nullptr ? std::optional<std::string>(stun->getUdpNatTypeString()) : std::nullopt;
    }
};

const char* statusDescription(int code)
{
    switch (code) {
    case Event::UDP_CONNECTED:
        return "Idle The client has not setup any tunnel because the firewall supports UDP";
    case Event::CONNECTING:
        return "Connecting The client is trying to connect to a server";
    case Event::CONNECTED:
        return "Connected The client is connected to a server";
    case Event::FAILED:
        return "Disabled An error occurred which prevents the client to connect to a server";
    default:
        return "Unknown The client replied with an unknown status code";
    }
}

int flag(bool on)
{
    return on ? 1 : 0;
}

// The helper that reads the browser's proxy settings logs through the trace front when UTIL
// lines at INFO are wanted.
void traceHttpUtil(std::string cls, std::string method, std::string text)
{
    Trace::log(TGroup::UTIL, TLevel::INFO, cls, method, text);
}

void prepareHttpUtil(HttpUtil& httpUtil)
{
    httpUtil.setTraceFunction(Trace::isOn(TGroup::UTIL, TLevel::INFO) ? traceHttpUtil : nullptr);
}

} // namespace

Commands::Commands(Config* config) : config(config) {}

// Both values must have the same type for the template to deduce Value, which is why callers turn
// an int into a bool or an unsigned first. An equal value answers 1 and a refused one answers 0,
// both without a write or an announcement. Listeners are told after the setter has run, so one
// that reads Config finds the new value. The setter may be a member function or a lambda, since
// std::invoke takes both.
template <class Value, class Setter>
int Commands::change(const Value& current, const Value& wanted, Setter set, unsigned announce, std::string& reply)
{
    if (current == wanted) {
        reply = SET_IGNORED;
        return 1;
    }
    if (!std::invoke(set, *config, wanted)) {
        reply = SET_FAILED;
        return 0;
    }
    // Nothing is written when the setter saved already. A failed save keeps the change in
    // memory; Config logs why.
    config->writeConfigFile();
    config->notifyListeners(announce);
    reply = SET_SUCCEEDED;
    return 1;
}

// With 5060 stored and -1 wanted, the comparison sees 5060 and -1, and the setter is asked with
// the int -1. Compared as unsigned, -1 would be 4294967295 and could match a stored value. The
// lambda ignores its wide parameter and passes on the captured int, so nothing is narrowed back.
int Commands::changePort(unsigned current, int wanted, bool (Config::*set)(int), unsigned announce, std::string& reply)
{
    // Compared as wide numbers: a negative port is a change, which the setter then refuses.
    return change(
        static_cast<long long>(current), static_cast<long long>(wanted),
        [set, wanted](Config& c, long long) { return (c.*set)(wanted); }, announce, reply);
}

// An empty reply with result 1 marks success. The reply is cleared after the value is stored, so
// out and reply must not be the same string, or the value would be lost.
template <class Out, class Value>
int Commands::answer(Out& out, const Value& value, std::string& reply)
{
    out = value;
    reply.clear();
    return 1;
}

// ---- State ------------------------------------------------------------------------------------

int Commands::getVersion(std::string& text, std::string&)
{
    text = VERSION;
    return 1;
}

// Needs a valid state pointer, while text may be null. The reply is cleared first, so without a
// SIP manager the caller gets 0, an empty reply, and state and text untouched. On success the
// reply is the code, a space and the description.
int Commands::getStatus(Event::EventState* state, std::string* text, std::string& reply)
{
    reply.clear();
    VDC_TRACE(TGroup::CLI, TLevel::INFO, "getStatus", "Ask SipMgr for status");
    std::optional<int> code = ManagerQueries::tunnelStatusCode();
    if (!code) {
        VDC_TRACE(TGroup::CLI, TLevel::INFO, "getStatus", "ERROR: Failed to get status, have no SipMgr");
        return 0;
    }
    const char* description = statusDescription(*code);
    if (text != nullptr) {
        *text = description;
    }
    reply = n2s(*code) + " " + description;
    *state = static_cast<Event::EventState>(*code);
    return 1;
}

int Commands::getLocalTunnelPort(int* port, std::string& reply)
{
    std::optional<int> tunnelPort = ManagerQueries::localTunnelPort();
    if (!tunnelPort) {
        *port = 0;
        reply = NOT_RUNNING;
        return 0;
    }
    *port = *tunnelPort;
    reply.clear();
    return 1;
}

// This type comes from the STUN manager, whereas natTypeName asks the SIP manager. The two are
// looked up separately, so one can answer while the other has nothing. Without the STUN manager
// text keeps its old content.
int Commands::getFirewallType(std::string& text, std::string& reply)
{
    std::optional<std::string> natType = ManagerQueries::natType();
    if (!natType) {
        reply = NOT_RUNNING;
        return 0;
    }
    text = *natType;
    reply.clear();
    return 1;
}

std::optional<int> Commands::sipListenPort()
{
    return ManagerQueries::boundSipPort();
}

std::optional<int> Commands::localTunnelPort()
{
    return ManagerQueries::localTunnelPort();
}

std::optional<std::string> Commands::registrationListing()
{
    return ManagerQueries::registrations();
}

std::optional<std::string> Commands::callListing()
{
    return ManagerQueries::calls();
}

std::optional<std::string> Commands::sipDump()
{
    return ManagerQueries::dump();
}

// An empty optional means no SIP manager, which a caller can tell from a count of 0 reported by an
// existing one.
std::optional<std::uint64_t> Commands::sipMessagesShed()
{
    const SipManager* sip = Subsystems::getSipMgr();
    return sip != nullptr ? std::optional<std::uint64_t>(sip->getShedCount()) : std::nullopt;
}

std::optional<std::string> Commands::natTypeName()
{
    return ManagerQueries::stunType();
}

std::optional<const ConnectError*> Commands::tunnelConnectError()
{
    return ManagerQueries::tunnelConnectError();
}

// ---- Account and servers -----------------------------------------------------------------------

int Commands::getUser(std::string& text, std::string& reply)
{
    return answer(text, config->getUserId(), reply);
}

int Commands::setUser(const std::string& user, const std::string& password, std::string& reply)
{
    // The engine never hands the password out, so a host that changes only the user id has none
    // to send: an empty password keeps the stored one.
    if (password.empty()) {
        return change(config->getUserId(), user, &Config::setUserId, CP_USER_ID, reply);
    }
    // The clear password is never kept: only the hash the tunnel login needs. The user id goes
    // first: when the store refuses it, nothing has changed.
    std::string hash = accountHash(user, config->getServiceRealm(), password);
    if (!config->setUserId(user)) {
        reply = SET_FAILED;
        return 0;
    }
    // Neither can be refused: an empty text and a hash of hex digits.
    (void)config->setUserPassword("");
    (void)config->setUserPasswordHash(hash);
    // One announcement carries all three bits after the id and its hash have been handed to
    // Config, so a listener does not have to cope with a half-made change. This path does not
    // compare with the stored values, so the same login sent again is announced again.
    config->notifyListeners(CP_USER_ID | CP_USER_PASSWORD | CP_USER_PASSWORD_HASH);
    VDC_TRACE(TGroup::CLI, TLevel::INFO, "set", "userid: " + user + ", passwd: ******, hash: *****");
    reply = SET_SUCCEEDED;
    return 1;
}

int Commands::getProxyServerAddresses(std::string& text, std::string& reply)
{
    return answer(text, config->getProxyServerAddresses(), reply);
}

int Commands::setProxyServerAddresses(const std::string& list, std::string& reply)
{
    return change(config->getProxyServerAddresses(), list, &Config::setProxyServerAddresses, CP_PROXY_SERVER_ADDRESSES,
                  reply);
}

// ---- Addresses and SIP -------------------------------------------------------------------------

int Commands::getLocalIPAddress(std::string& text, std::string& reply)
{
    text = config->getLocalAddress();
    if (text.empty() && config->getLocalAddressAsInt() == 0) {
        text = "0.0.0.0";
    }
    reply.clear();
    return 1;
}

int Commands::setLocalIPAddress(const std::string& address, std::string& reply)
{
    const int done = change(config->getLocalAddress(), address, &Config::setLocalAddr, CP_LOCAL_ADDRESS, reply);
    if (done == 0) {
        reply = std::string(SET_FAILED) + ", '" + address + "' is not an IPv4 address (four numbers from 0 to 255)";
    }
    return done;
}

int Commands::getLocalMediaAddress(std::string& text, std::string& reply)
{
    return answer(text, config->getLocalMediaAddress(), reply);
}

int Commands::setLocalMediaAddress(const std::string& address, std::string& reply)
{
    // The mask is 0, so the value is stored and saved but no setting is named to the listeners.
    // The ICE, STUN and TURN switches and the two multi-tunnel switches do the same.
    return change(config->getLocalMediaAddress(), address, &Config::setLocalMediaAddress, 0, reply);
}

int Commands::getSipPort(int* port, std::string& reply)
{
    *port = static_cast<int>(config->getLocalSipPort());
    // With 0 configured, the port that the SIP manager reports is shown instead. Its low 16 bits
    // are kept, which bounds the answer to 0 to 65535: 70596 would give 5060. Without a manager
    // the answer stays 0, still with result 1.
    if (*port == 0) {
        if (std::optional<int> bound = ManagerQueries::boundSipPort()) {
            *port = *bound & 0xFFFF;
        }
    }
    reply.clear();
    return 1;
}

int Commands::setSipPort(int port, std::string& reply)
{
    return changePort(config->getLocalSipPort(), port, &Config::setLocalSipPort, CP_LOCAL_SIP_PORT, reply);
}

int Commands::getAlwaysTunnelMedia(int* on, std::string& reply)
{
    return answer(*on, flag(config->getAlwaysTunnelMedia()), reply);
}

int Commands::setAlwaysTunnelMedia(int value, std::string& reply)
{
    // Only 1 switches this on: 2 compares as false and so asks for off. The ICE, STUN and TURN
    // setters take any nonzero value as on.
    return change(config->getAlwaysTunnelMedia(), value == 1, &Config::setAlwaysTunnelMedia, CP_ALWAYS_TUNNEL_MEDIA,
                  reply);
}

int Commands::getSignalingMode(std::string* mode, std::string& reply)
{
    return answer(*mode, config->getSignalingMode(), reply);
}

int Commands::setSignalingMode(const std::string& mode, std::string& reply)
{
    return change(config->getSignalingMode(), mode, &Config::setSignalingMode, CP_SIGNALING_MODE, reply);
}

// ---- Media -------------------------------------------------------------------------------------

int Commands::getIceEnabled(int* on, std::string& reply)
{
    return answer(*on, flag(config->getIceEnabled()), reply);
}

int Commands::setIceEnabled(int on, std::string& reply)
{
    return change(config->getIceEnabled(), on != 0, &Config::setIceEnabled, 0, reply);
}

int Commands::getStunEnabled(int* on, std::string& reply)
{
    return answer(*on, flag(config->enableStunMedia()), reply);
}

int Commands::setStunEnabled(int on, std::string& reply)
{
    // The getter and the setter share their name.
    return change(
        config->enableStunMedia(), on != 0, [](Config& c, bool v) { return c.enableStunMedia(v); }, 0, reply);
}

int Commands::getTurnEnabled(int* on, std::string& reply)
{
    return answer(*on, flag(config->enableTurnMedia()), reply);
}

int Commands::setTurnEnabled(int on, std::string& reply)
{
    // The getter and the setter share their name.
    return change(
        config->enableTurnMedia(), on != 0, [](Config& c, bool v) { return c.enableTurnMedia(v); }, 0, reply);
}

int Commands::getStunServers(std::string& text, std::string& reply)
{
    return answer(text, config->getStunServers(), reply);
}

int Commands::setStunServers(const std::string& list, std::string& reply)
{
    return change(config->getStunServers(), list, &Config::setStunServers, CP_STUN_SERVERS, reply);
}

int Commands::getTurnServers(std::string& text, std::string& reply)
{
    return answer(text, config->getTurnServers(), reply);
}

int Commands::setTurnServers(const std::string& list, std::string& reply)
{
    return change(config->getTurnServers(), list, &Config::setTurnServers, CP_TURN_SERVERS, reply);
}

int Commands::getTurnUser(std::string& text, std::string& reply)
{
    return answer(text, config->getTurnUser(), reply);
}

int Commands::getTurnRealm(std::string& text, std::string& reply)
{
    return answer(text, config->getTurnRealm(), reply);
}

int Commands::getTurnCredentials(std::string& text, std::string& reply)
{
    const std::string credentials =
        config->getTurnUser() + ":" + config->getTurnRealm() + ":" + config->getTurnHashedPassword();
    return answer(text, credentials, reply);
}

// No comparison is made with the stored values and no listener is told here, so the same
// credentials sent twice succeed twice. Config gets the hash instead of the password, and the
// realm is part of that hash: another realm needs the password again.
int Commands::setTurnCredentials(const std::string& user, const std::string& realm, const std::string& password,
                                 std::string& reply)
{
    // Memory only: the TURN credentials never reach the file, and are never refused. The reply
    // says so, or an operator finds them gone after a restart.
    (void)config->setTurnCredentials(user, realm, accountHash(user, realm, password));
    reply = std::string(SET_SUCCEEDED) + TURN_CREDENTIALS_KEPT;
    return 1;
}

int Commands::setTurnCredentials()
{
    (void)config->setTurnCredentials(); // memory only, never refused
    return 1;
}

// ---- Media tunnels -----------------------------------------------------------------------------

int Commands::getMultiConfigMode(MultiConfigMode* mode, std::string& reply)
{
    return answer(*mode, config->getMultiConfigMode(), reply);
}

int Commands::setMultiConfigMode(MultiConfigMode mode, std::string& reply)
{
    // Only a change to mode 0 is announced: the tunnel then takes the server's values again.
    unsigned announce = mode == MULTI_CONFIG_SERVER ? unsigned{CP_MULTI_CONFIG_MODE} : 0U;
    // For the other modes the mask is 0, yet the new mode is still stored and saved. Asking for
    // the mode already set ends in change before the mask is used.
    return change(config->getMultiConfigMode(), mode, &Config::setMultiConfigMode, announce, reply);
}

int Commands::getEnableMultiOnAudio(int* on, std::string& reply)
{
    return answer(*on, flag(config->getEnableMultiOnAudio()), reply);
}

int Commands::setEnableMultiOnAudio(int on, std::string& reply)
{
    return change(config->getEnableMultiOnAudio(), on != 0, &Config::setEnableMultiOnAudio, 0, reply);
}

int Commands::getEnableMultiOnVideo(int* on, std::string& reply)
{
    return answer(*on, flag(config->getEnableMultiOnVideo()), reply);
}

int Commands::setEnableMultiOnVideo(int on, std::string& reply)
{
    return change(config->getEnableMultiOnVideo(), on != 0, &Config::setEnableMultiOnVideo, 0, reply);
}

// ---- H.323 -------------------------------------------------------------------------------------

int Commands::getH323Enabled(bool* on)
{
    *on = config->getH323Enabled();
    return 1;
}

int Commands::getH323Port(int* port, std::string& reply)
{
    return answer(*port, static_cast<int>(config->getLocalH323Port()), reply);
}

int Commands::setH323Port(int port, std::string& reply)
{
    return changePort(config->getLocalH323Port(), port, &Config::setLocalH323Port, CP_LOCAL_H323_PORT, reply);
}

int Commands::getRasPort(int* port, std::string& reply)
{
    return answer(*port, static_cast<int>(config->getLocalRasPort()), reply);
}

int Commands::setRasPort(int port, std::string& reply)
{
    return changePort(config->getLocalRasPort(), port, &Config::setLocalRasPort, CP_LOCAL_RAS_PORT, reply);
}

int Commands::getH245Port(int* port, std::string& reply)
{
    return answer(*port, static_cast<int>(config->getLocalH245Port()), reply);
}

int Commands::setH245Port(int port, std::string& reply)
{
    return changePort(config->getLocalH245Port(), port, &Config::setLocalH245Port, CP_LOCAL_H245_PORT, reply);
}

int Commands::getH46019RtpPort(int* port, std::string& reply)
{
    return answer(*port, static_cast<int>(config->getLocalH46019RtpPort()), reply);
}

int Commands::setH46019RtpPort(int port, std::string& reply)
{
    return changePort(config->getLocalH46019RtpPort(), port, &Config::setLocalH46019RtpPort, CP_LOCAL_H46019_RTP_PORT,
                      reply);
}

int Commands::getIsZrqb(int* on, std::string& reply)
{
    return answer(*on, flag(config->getIsH323Zrqb()), reply);
}

int Commands::setIsZrqb(int on, std::string& reply)
{
    // "Equal" compares the argument with the stored flag as 0 or 1, so 2 counts as a change.
    return change(
        flag(config->getIsH323Zrqb()), on, [](Config& c, int v) { return c.setIsH323Zrqb(v != 0); }, CP_IS_H323_ZRQB,
        reply);
}

int Commands::getH323RegTtl(int* ttl, std::string& reply)
{
    return answer(*ttl, static_cast<int>(config->getH323RegTtl()), reply);
}

int Commands::setH323RegTtl(int ttl, std::string& reply)
{
    // The cast comes before the comparison, unlike in changePort: -1 reaches Config as 4294967295,
    // and refusing it is up to the setter. setNofRasServers and setRasServerAppId work the same
    // way.
    return change(config->getH323RegTtl(), static_cast<unsigned>(ttl), &Config::setH323RegTtl, CP_H323_REG_TTL, reply);
}

int Commands::getNofRasServers(int* count, std::string& reply)
{
    return answer(*count, static_cast<int>(config->getNofRasServers()), reply);
}

int Commands::setNofRasServers(int count, std::string& reply)
{
    return change(config->getNofRasServers(), static_cast<unsigned>(count), &Config::setNofRasServers,
                  CP_NOF_RAS_SERVERS, reply);
}

int Commands::getRasServerAppId(int* id, std::string& reply)
{
    return answer(*id, static_cast<int>(config->getRasServerAppId()), reply);
}

int Commands::setRasServerAppId(int id, std::string& reply)
{
    return change(config->getRasServerAppId(), static_cast<unsigned>(id), &Config::setRasServerAppId,
                  CP_RAS_SERVER_APP_ID, reply);
}

int Commands::getH46018Servers(std::string& text, std::string& reply)
{
    return answer(text, config->getH46018Servers(), reply);
}

int Commands::setH46018Servers(const std::string& list, std::string& reply)
{
    return change(config->getH46018Servers(), list, &Config::setH46018Servers, CP_H46018_SERVERS, reply);
}

// ---- HTTP proxy --------------------------------------------------------------------------------

bool Commands::isNoProxy(const std::string& address)
{
    return address.empty() || address == ":0";
}

bool Commands::isSameProxy(const std::string& address, const std::string& other)
{
    return address == other || (isNoProxy(address) && isNoProxy(other));
}

// A dash stands for an absent value in address, pacUrl and user, and setHttpProxyAddress and
// setHttpProxyPAC take it back as none. direct depends only on the proxy address and the PAC URL,
// so it can be 1 together with autoDetect, when detection is on but no proxy is stored.
int Commands::getHttpProxySettings(int* autoDetect, int* direct, std::string& address, std::string& pacUrl,
                                   std::string& user, std::string& reply)
{
    std::string proxy = config->getHttpProxyAddress();
    std::string pac = config->getProxyAutoConfigUrl();
    std::string credentials = config->getHttpProxyCredentials();

    *direct = flag(isNoProxy(proxy) && pac.empty());
    *autoDetect = flag(config->getAutoDetect());
    address = isNoProxy(proxy) ? "-" : proxy;
    pacUrl = pac.empty() ? "-" : pac;

    user = "-";
    if (!credentials.empty()) {
        std::vector<std::string> pieces;
        stringsplit(Base64::decode(credentials), ":", &pieces);
        // The stored text is the Base64 form of user and password joined by a colon. "bob:pw"
        // gives two pieces, and bob is answered; any other number of pieces leaves the dash.
        if (pieces.size() == 2) {
            user = pieces[0]; // the password is never handed out
        }
    }
    reply.clear();
    return 1;
}

// The common end of the proxy setters that can change several settings. changed is the union of
// the CP bits whose values were replaced; 0 means everything already matched, which still answers
// 1. logText goes into the trace line as it is, so callers must strip passwords from it first.
int Commands::finishProxyChange(unsigned changed, const char* method, const std::string& logText, std::string& reply)
{
    // The Tunnel setters have saved already.
    if (changed != 0) {
        config->notifyListeners(changed);
        reply = SET_SUCCEEDED;
    } else {
        reply = SET_IGNORED;
    }
    VDC_TRACE(TGroup::CLI, TLevel::MAIN, method, logText + reply);
    return 1;
}

// Announces nothing, so it must be called before any setting has been changed; bits collected so
// far would be lost.
int Commands::refuse(const char* method, const std::string& logText, std::string& reply)
{
    reply = SET_FAILED;
    VDC_TRACE(TGroup::CLI, TLevel::MAIN, method, logText + reply);
    return 0;
}

// Clears the proxy, the PAC URL and detection, touching each only if it is set, so a client that
// is already direct gets the ignored reply and no listener is told. The stored proxy credentials
// stay.
int Commands::setHttpProxyDirect(std::string& reply)
{
    unsigned changed = 0;
    // An empty text and a flag are never refused.
    if (!isNoProxy(config->getHttpProxyAddress())) {
        (void)config->setHttpProxyAddress("");
        changed |= CP_HTTP_PROXY_ADDRESS;
    }
    if (!config->getProxyAutoConfigUrl().empty()) {
        (void)config->setProxyAutoConfigUrl("");
        changed |= CP_PROXY_AUTO_CONFIG_URL;
    }
    if (config->getAutoDetect()) {
        (void)config->setAutoDetect(false);
        changed |= CP_AUTO_DETECT;
    }
    return finishProxyChange(changed, "setHttpProxyDirect", "", reply);
}

int Commands::setHttpProxyAutoDetect(std::string& reply)
{
    unsigned changed = 0;
    if (!config->getAutoDetect()) {
        (void)config->setAutoDetect(true); // a flag is never refused
        changed |= CP_AUTO_DETECT;
    }
    // The search runs after the flag has been set, and its failure does not undo the flag: the old
    // proxy and PAC values then stay stored. When it succeeds, an empty text counts as a result
    // too and clears a stored value.
    HttpUtil browser;
    prepareHttpUtil(browser);
    if (browser.autoSearch()) {
        // What the store refuses is not announced.
        std::string proxy = browser.getHttpProxyUrl();
        if (!isSameProxy(proxy, config->getHttpProxyAddress()) && config->setHttpProxyAddress(proxy)) {
            changed |= CP_HTTP_PROXY_ADDRESS;
        }
        std::string pac = browser.getPacScriptUrl();
        if (pac != config->getProxyAutoConfigUrl() && config->setProxyAutoConfigUrl(pac)) {
            changed |= CP_PROXY_AUTO_CONFIG_URL;
        }
    }
    return finishProxyChange(changed, "setHttpProxyAutoDetect", "", reply);
}

int Commands::setHttpProxyAddress(const std::string& url, std::string& reply)
{
    // Parsed as an address, "user:secret@host" gave the host "user" and put the secret into the
    // log; the credentials have a setter of their own, which never shows the password.
    if (HttpUtil::hasUserInfo(url)) {
        return refuse("setHttpProxyAddress",
                      "ERROR: user information in a proxy URL is not taken: " + HttpUtil::withoutUserInfo(url) + ", ",
                      reply);
    }
    // An empty wanted means no proxy. The dash gives it, and so does a text in which the parser
    // finds no host. Otherwise host and port are joined again, so proxy.local and 8080 become
    // proxy.local:8080, without the rest of the URL.
    std::string wanted;
    if (url != "-") {
        HttpUtil parser;
        prepareHttpUtil(parser);
        std::string host;
        std::string port;
        parser.parseUrl(url, host, port);
        if (!host.empty()) {
            wanted = port.empty() ? host : host + ":" + port;
        }
    }

    unsigned changed = 0;
    // The address is tried before detection is switched off, because refuse announces nothing: a
    // refusal here returns with the detection flag untouched. The PAC URL is not changed by this
    // method.
    if (!isSameProxy(wanted, config->getHttpProxyAddress())) {
        if (!config->setHttpProxyAddress(wanted)) {
            return refuse("setHttpProxyAddress", "", reply);
        }
        changed |= CP_HTTP_PROXY_ADDRESS;
    }
    if (config->getAutoDetect()) {
        (void)config->setAutoDetect(false); // a flag is never refused
        changed |= CP_AUTO_DETECT;
    }
    return finishProxyChange(changed, "setHttpProxyAddress", wanted + ", ", reply);
}

// Keeps the order of setHttpProxyAddress: the setter that can refuse goes first, the flag after
// it. The URL is stored as given, but its log text goes through withoutUserInfo, because a PAC URL
// can carry a login of its own.
int Commands::setHttpProxyPAC(const std::string& url, std::string& reply)
{
    std::string wanted = url == "-" ? "" : url;
    unsigned changed = 0;
    if (wanted != config->getProxyAutoConfigUrl()) {
        if (!config->setProxyAutoConfigUrl(wanted)) {
            return refuse("setHttpProxyPAC", "", reply);
        }
        changed |= CP_PROXY_AUTO_CONFIG_URL;
    }
    if (config->getAutoDetect()) {
        (void)config->setAutoDetect(false); // a flag is never refused
        changed |= CP_AUTO_DETECT;
    }
    return finishProxyChange(changed, "setHttpProxyPAC", HttpUtil::withoutUserInfo(wanted) + ", ", reply);
}

int Commands::setHttpProxyCredentials(const std::string& user, const std::string& password, std::string& reply)
{
    std::string joined = user + ":" + password;
    std::string wanted;
    // A dash for both user and password clears the credentials by leaving wanted empty. Anything
    // else is encoded as one text, which getHttpProxySettings later decodes to find the user name.
    if (joined != "-:-") {
        wanted =
            Base64::encode(reinterpret_cast<const unsigned char*>(joined.data()), static_cast<unsigned>(joined.size()));
    }
    if (wanted == config->getHttpProxyCredentials()) {
        reply = SET_IGNORED;
    } else if (!config->setHttpProxyCredentials(wanted)) {
        return refuse("setHttpProxyCredentials", "", reply);
    } else {
        config->notifyListeners(CP_HTTP_PROXY_CREDENTIALS);
        reply = SET_SUCCEEDED;
    }
    VDC_TRACE(TGroup::CLI, TLevel::MAIN, "setHttpProxyCredentials", user + "/****, " + reply);
    return 1;
}

// ---- Engine ------------------------------------------------------------------------------------

int Commands::setSignalHandlerMask(int mask, std::string& reply)
{
    SignalHandler* handler = Subsystems::getSignalHandler();
    if (handler == nullptr) {
        // The signal handler lives only while the engine thread runs.
        reply = NOT_RUNNING;
        return 0;
    }
    // The mask is compared with and stored in the running handler, not Config, so this method
    // neither writes the file nor announces a change.
    if (handler->getSignalHandlerMask() == mask) {
        reply = SET_IGNORED;
        return 1;
    }
    if (!handler->setSignalHandlerMask(mask)) {
        reply = SET_FAILED;
        return 0;
    }
    reply = SET_SUCCEEDED;
    return 1;
}

int Commands::setLogLevel(const std::string& level, std::string& reply)
{
    if (level == config->getLogLevel()) {
        reply = SET_IGNORED;
        return 1;
    }
    // Config decides which level names exist. When it refuses one, nothing is written or
    // announced, and the reply quotes the text so that the caller can see what was not understood.
    if (!config->setLogLevel(level)) {
        reply = std::string(UNKNOWN_LOG_LEVEL) + level;
        return 1;
    }
    config->writeConfigFile();
    config->notifyListeners(CP_LOG_LEVEL);
    reply = SET_SUCCEEDED;
    return 1;
}

// Makes no comparison, so repeating the same groups succeeds rather than being ignored. Unlike
// setLogLevel, it tells no listener itself.
int Commands::setLogGroups(const std::string& groups, std::string& reply)
{
    if (!config->setLogGroupsInclude(groups)) { // applies the groups to the tracer as well
        reply = SET_FAILED;
        return 0;
    }
    reply = SET_SUCCEEDED;
    return 1;
}

int Commands::setServiceMode(bool locked, std::string& reply)
{
    // The service-mode listener stops or starts the managers inside the announcement.
    return change(config->getClientLocked(), locked, &Config::setClientLocked, CP_CLIENT_LOCKED, reply);
}

int Commands::isServiceModeLocked(int* locked, std::string& reply)
{
    return answer(*locked, flag(config->getClientLocked()), reply);
}

// Hands out the stored texts as they are: an absent proxy is empty or ":0" and an absent PAC URL
// is empty, not the dash that getHttpProxySettings gives.
int Commands::getProbeSettings(std::string& httpProxyAddress, std::string& pacUrl, std::string& serverList,
                               std::string& reply)
{
    httpProxyAddress = config->getHttpProxyAddress();
    pacUrl = config->getProxyAutoConfigUrl();
    serverList = config->getProxyServerAddresses();
    reply.clear();
    return 1;
}

// ---- Helpers -----------------------------------------------------------------------------------

std::string Commands::accountHash(const std::string& user, const std::string& realm, const std::string& password) const
{
    // The order of the parts and the colons belong to the hash: user bob, realm home and password
    // pw are hashed as "bob:home:pw". The 16 digest bytes become 32 lowercase hex digits without
    // commas, the form handed to Config for both the account and TURN. Changing any of this would
    // make new hashes disagree with those already stored.
    std::string text = user + ":" + realm + ":" + password;
    MD5Context context;
    unsigned char digest[16];
    MD5::MD5Init(&context);
    MD5::MD5Update(&context, reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()));
    MD5::MD5Final(digest, &context);
    return stringtoHexString(digest, 16, false);
}

std::string Commands::stringtoHexChar(const unsigned char* byte)
{
    // Two digits and the closing NUL fill the three characters exactly, as a byte is at most ff.
    // The leading zero keeps each byte two places wide: 10 becomes "0a".
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", *byte);
    return hex;
}

// With separators a comma follows each byte, the last one too: 1 and 255 give "01,ff,", and
// without them "01ff". A count of 0 gives an empty text.
std::string Commands::stringtoHexString(const unsigned char* bytes, int count, bool separators)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += stringtoHexChar(bytes + i);
        if (separators) {
            text += ",";
        }
    }
    return text;
}

// Cuts at each separator and drops an empty last piece: "a:b" gives a and b, ":b" gives an empty
// piece and b, "a:" gives just a, and an empty text gives none. The separator must not be empty,
// since position would not advance and the loop would not end. text must not be an element of
// pieces, as that vector is cleared first.
void Commands::stringsplit(const std::string& text, const std::string& separator, std::vector<std::string>* pieces)
{
    pieces->clear();
    std::string::size_type position = 0;
    for (std::string::size_type found = text.find(separator, position); found != std::string::npos;
         found = text.find(separator, position)) {
        pieces->push_back(text.substr(position, found - position));
        position = found + separator.size();
    }
    if (position < text.size()) {
        pieces->push_back(text.substr(position));
    }
}
