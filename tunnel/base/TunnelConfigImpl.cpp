/*
 * Turns the engine's configuration texts into the server list, the ports, the HTTP proxy and the
 * NTLM identity, and builds from them the records for control and media connections. readConfig
 * fills a parsed copy, which createControlParam works from, while the user data, the keep-alive
 * interval and the switches are asked from the current Config at the time of the call and come
 * back empty, zero or false without one. Once a control record has been given to setTunnelParam,
 * createMediaParam can copy it for a media leg. The records are reference counted, and one
 * reference on the control record is held here.
 */
#include "tunnel/base/TunnelConfigImpl.h"

#include "net/NetUtil.h"
#include "sdk/core/Config.h"
#include "sdk/core/Subsystems.h"
#include "tunnel/base/ProxyCredentials.h"
#include "tunnel/base/TunnelParam.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

#include <algorithm>

const char* const TunnelConfigImpl::CLASSNAME = "TunnelConfig.TunnelConfigImpl";

namespace {

// Milliseconds. The configured value and one set at run time are both forced into this range: 50
// becomes 100, and 400000 becomes 300000.
constexpr int MIN_KEEP_ALIVE_MS = 100;
constexpr int MAX_KEEP_ALIVE_MS = 300000;
// In kbit/s, the range used for send buffers: getSendBufferSize turns the two ends into about 440
// and 102640 bytes.
constexpr int MIN_BIT_RATE = 4;
constexpr int MAX_BIT_RATE = 2048;
const std::string HTTP_SCHEME = "http://";
const std::string HIDDEN = "*****";

// The count runs for the whole process, so a settings object made again after cleanup() logs under
// a new id: control-0 first, then control-1.
std::string nextObjectId()
{
    static int instances = 0;
    return "control-" + n2s(instances++);
}

} // namespace

TunnelConfigImpl::TunnelConfigImpl() : objectId(nextObjectId())
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "TunnelConfigImpl", objectId, "Creating");
    // A virtual call inside a constructor reaches this class's own readConfig, whatever may derive
    // from it.
    readConfig();
}

TunnelConfigImpl::~TunnelConfigImpl()
{
    // Gives back the reference taken in setTunnelParam. Records from the two create methods belong
    // to their callers and are not touched here.
    if (controlParam)
        derefParam(controlParam);
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "~TunnelConfigImpl", objectId, "Destroyed");
}

// Starts from cleared fields, so that a second read does not append its ports to the old ones and
// a proxy since removed from the configuration does not linger. The server version id and the
// control record are not configuration and survive a read.
void TunnelConfigImpl::readConfig()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "readConfig", objectId, "Read config from file");
    serverAddresses.clear();
    serverPorts.clear();
    httpProxyAddress.clear();
    httpProxyPort = 0;
    ntlmDomain.clear();
    ntlmUserId.clear();
    ntlmPassword.clear();
    // The read helpers use this pointer without a check of their own, so they may run only after
    // the null test below.
    config = Subsystems::getConfig();
    if (!config)
        return;
    readServerAddresses();
    readServerPorts();
    readHttpProxy();
    readNtlmIdentity();
    readKeepAliveInterval();
}

void TunnelConfigImpl::readServerAddresses()
{
    const std::string text = config->getProxyServerAddresses();
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "readConfig", objectId, "Config ZRV-addresses = " + text);
    StringUtil::split(text, ",", &serverAddresses);
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "readConfig", objectId,
              "Parsed ZRV-addresses = " + StringUtil::toString(serverAddresses, ","));
}

void TunnelConfigImpl::readServerPorts()
{
    const std::string text = config->getProxyServerPorts();
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "readConfig", objectId, "Config ZRV-ports = " + text);
    std::vector<std::string> entries;
    StringUtil::split(text, ",", &entries);
    // The order of the entries is kept, because the position in this list is the port index of
    // createControlParam.
    for (const std::string& entry : entries) {
        TunnelPort port(entry);
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "readConfig", objectId, "Parsed ZRV-ports = " + port.toString());
        serverPorts.push_back(port);
    }
}

void TunnelConfigImpl::readHttpProxy()
{
    std::string text = config->getHttpProxyAddress();
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "readConfig", objectId, "Config http-proxy-addr = " + text);
    if (text.compare(0, HTTP_SCHEME.size(), HTTP_SCHEME) == 0) {
        text = text.substr(HTTP_SCHEME.size());
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "readConfig", objectId, "Trimmed to http-proxy-addr = " + text);
    }
    // ":0" is the configuration's "no proxy".
    const size_t colon = text.find(':');
    // Without a colon, or with nothing before it, the address stays empty and the port 0, so the
    // default port below does not apply either.
    if (colon != std::string::npos && colon > 0) {
        httpProxyAddress = text.substr(0, colon);
        httpProxyPort = StringUtil::stringToInt(text.substr(colon + 1));
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "readConfig", objectId,
                  "Parsed httpProxyAddress = " + httpProxyAddress + ", pos = " + n2s(static_cast<int>(colon)));
    }
    // A host whose port is zero or less, as in "proxy:0", gets port 80. Without a host the port
    // stays 0, which the connect iterator also takes as no proxy.
    if (!httpProxyAddress.empty() && httpProxyPort <= 0) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "readConfig", objectId,
                  "Setting httpProxyPort to 80 for " + httpProxyAddress);
        httpProxyPort = 80;
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "readConfig", objectId, "Parsed httpProxyPort = " + n2s(httpProxyPort));
}

// ProxyCredentials takes the configured text apart, with this machine's host name passed in for
// the workstation. The log shows a placeholder where the credentials and the password would stand.
void TunnelConfigImpl::readNtlmIdentity()
{
    const std::string credentials = config->getHttpProxyCredentials();
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "readConfig", objectId, "Parsed httpProxyCredentials = " + HIDDEN);
    const ProxyCredentials identity(credentials, NetUtil::getHostName());
    ntlmHost = identity.workstation();
    ntlmDomain = identity.domain();
    ntlmUserId = identity.user();
    ntlmPassword = identity.password();
    // The password's length would help a guesser: it stays out of the log as well.
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "readConfig", objectId,
              "NTLM data: host = " + ntlmHost + ", domain = " + ntlmDomain + ", user = " + ntlmUserId +
                  ", pwd = " + HIDDEN);
}

// A corrected value is written back to the store because getKeepAliveInterval reads it from there
// and not from a field: a configured 50 would otherwise still be answered as 50 instead of 100.
void TunnelConfigImpl::readKeepAliveInterval()
{
    const int configured = config->getKeepAliveInterval();
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "readConfig", objectId, "Parsed keepAliveInterval = " + n2s(configured));
    const int used = std::clamp(configured, MIN_KEEP_ALIVE_MS, MAX_KEEP_ALIVE_MS);
    if (used != configured)
        (void)config->setKeepAliveInterval(used); // a number is never refused
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "readConfig", objectId, "Using keepAliveInterval = " + n2s(used));
}

std::string TunnelConfigImpl::getUserId()
{
    Config* current = Subsystems::getConfig();
    return current ? current->getUserId() : std::string();
}

std::string TunnelConfigImpl::getUserPassword()
{
    Config* current = Subsystems::getConfig();
    return current ? current->getUserPassword() : std::string();
}

std::string TunnelConfigImpl::getUserPasswordHash()
{
    Config* current = Subsystems::getConfig();
    return current ? current->getUserPasswordHash() : std::string();
}

// Without a Config there is nowhere to keep the hash, and the call leaves nothing but its log
// line.
void TunnelConfigImpl::setUserPasswordHash(std::string hash)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "setUserPasswordHash", objectId, "Set hash " + HIDDEN);
    if (Config* current = Subsystems::getConfig()) {
        // Neither can be refused: a hash of hex digits and an empty text.
        (void)current->setUserPasswordHash(hash);
        (void)current->setUserPassword("");
    }
}

void TunnelConfigImpl::setProxyServerAddresses(std::vector<std::string> addresses)
{
    // A list the file cannot hold is refused and logged by the store; this run still uses it.
    if (Config* current = Subsystems::getConfig())
        (void)current->setProxyServerAddresses(StringUtil::toString(addresses, ","));
    // The move comes last, since the joined text for the store is made from the same list.
    serverAddresses = std::move(addresses);
}

std::string TunnelConfigImpl::getHttpProxyAuthCredentials()
{
    Config* current = Subsystems::getConfig();
    return current ? current->getHttpProxyCredentials() : std::string();
}

std::string TunnelConfigImpl::getProxyAutoConfigUrl()
{
    Config* current = Subsystems::getConfig();
    return current ? current->getProxyAutoConfigUrl() : std::string();
}

// The 0 given without a Config lies below the range that setKeepAliveInterval stores, so a caller
// can tell it from a stored interval.
int TunnelConfigImpl::getKeepAliveInterval()
{
    Config* current = Subsystems::getConfig();
    return current ? current->getKeepAliveInterval() : 0;
}

void TunnelConfigImpl::setKeepAliveInterval(int milliseconds)
{
    if (Config* current = Subsystems::getConfig())
        (void)current->setKeepAliveInterval(
            std::clamp(milliseconds, MIN_KEEP_ALIVE_MS, MAX_KEEP_ALIVE_MS)); // a number is never refused
}

bool TunnelConfigImpl::getDisableTunnelRedirect()
{
    Config* current = Subsystems::getConfig();
    return current && current->getDisableTunnelRedirect();
}

bool TunnelConfigImpl::getTcpNoDelay()
{
    Config* current = Subsystems::getConfig();
    return current && current->getTcpNoDelay();
}

// The medium's bit rate, clamped to the range above, becomes the buffer for a 200 ms window times
// the factor 2. A missing Config and a negative configured rate give -1, the same as an unknown
// type.
int TunnelConfigImpl::getSendBufferSize(std::string mediaType)
{
    Config* current = Subsystems::getConfig();
    if (!current)
        return -1;
    int bitRate = -1;
    if (mediaType == "audio")
        bitRate = current->getAudioBitRate();
    else if (mediaType == "video")
        bitRate = current->getVideoBitRate();
    if (bitRate < 0)
        return -1;
    return convertBitRateToBufferSize(std::clamp(bitRate, MIN_BIT_RATE, MAX_BIT_RATE), 200, 2);
}

// windowMs * factor / 8 is a whole-number division, done before the cast to float: 200 and 2 give
// exactly 50, but 100 and 1 give 12 and not 12.5. The final cast cuts off the fraction and does
// not round.
int TunnelConfigImpl::convertBitRateToBufferSize(int bitRate, int windowMs, int factor)
{
    // Single precision on purpose: the sizes the service expects were computed this way
    // (256 kbit/s gives 13039, not 13040).
    const float bytesPerKbit = static_cast<float>(windowMs * factor / 8);
    const float rate = static_cast<float>(bitRate) + 4.8f;
    return static_cast<int>(rate * bytesPerKbit);
}

// Media records are turned away first, so a media leg cannot displace the control record. Null
// passes that test and releases the stored record.
void TunnelConfigImpl::setTunnelParam(TunnelParam* param)
{
    if (param && !param->isControlTunnel())
        return;
    // The same record given again must leave the count alone: releasing it first could drop the
    // last reference to the very record that is to be kept.
    if (param == controlParam)
        return;
    if (controlParam)
        derefParam(controlParam);
    controlParam = param ? refParam(param) : nullptr;
}

TunnelParam* TunnelConfigImpl::createMediaParam()
{
    if (!controlParam)
        return nullptr;
    auto* media = new TunnelParam(controlParam);
    // The copy comes from a control record, so its role has to be changed; with the mark off,
    // setTunnelParam ignores it.
    media->setIsControlTunnel(false);
    Config* current = Subsystems::getConfig();
    const bool encrypt = current && current->getEnableSslEncryption();
    // Encryption needs both a TLS port and the configuration's switch. A media leg then gets the
    // fast mode, where createControlParam picks the slow one.
    media->encryptionMode = media->useSsl && encrypt ? FAST_ENCRYPTION : NO_ENCRYPTION;
    return media;
}

// Gives a record even when the lists are empty or an index lies outside them: the address, or the
// port with its TLS flag, then keeps the default of TunnelParam. The connect iterator relies on
// this to have a record for its failure reports.
TunnelParam* TunnelConfigImpl::createControlParam(int addressIndex, int portIndex)
{
    if (serverAddresses.empty())
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "createControlParam", objectId, "No zrv-addresses defined in config");
    if (serverPorts.empty())
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "createControlParam", objectId, "No zrv-ports defined in config");
    auto* param = new TunnelParam();
    if (addressIndex >= 0 && addressIndex < static_cast<int>(serverAddresses.size()))
        param->serverAddress = serverAddresses[addressIndex];
    if (portIndex >= 0 && portIndex < static_cast<int>(serverPorts.size())) {
        // Port number and TLS flag come from the same entry and must stay together, since the
        // encryption mode below follows the flag.
        param->serverPort = serverPorts[portIndex].getPort();
        param->useSsl = serverPorts[portIndex].isSsl();
    }
    param->httpProxyAddress = httpProxyAddress;
    param->httpProxyPort = httpProxyPort;
    param->sendBufferSize = 32768;
    param->tcpNoDelay = getTcpNoDelay();
    param->serverVersionId = serverVersionId;
    Config* current = Subsystems::getConfig();
    const bool encrypt = current && current->getEnableSslEncryption();
    param->encryptionMode = param->useSsl && encrypt ? SLOW_ENCRYPTION : NO_ENCRYPTION;
    return param;
}
