/*
 * Decides which server and proxy to try next, and when. A pass builds a list of records from the
 * PAC answers, then the configured proxy, then direct connections, and gives them to the owner one
 * at a time through goConnect; the owner asks for the following one with getNextParam. A timer
 * separates the tries, and once the list is used up a longer wait leads to a new pass. PAC answers
 * arrive by callback, so the state tells whether a pass is still being built. Roads that refused
 * the secure connection are remembered across passes and left out of new lists.
 */
#include "tunnel/base/TunnelConnectIterator.h"

#include "net/HttpUtil.h"
#include "proxy/PacMan.h"
#include "sdk/core/Config.h"
#include "sdk/core/ConnectError.h"
#include "tunnel/base/ConnectIteratorOwner.h"
#include "tunnel/base/TunnelConfig.h"
#include "tunnel/base/TunnelParam.h"
#include "util/NumberFormat.h"
#include "util/TraceFunctor.h"

#include <algorithm>

const char* const TunnelConnectIterator::CLASSNAME = "TunnelConnectIterator";

namespace {

using State = TunnelConnectIterator::State;

// Just below the first back-off, so that the first wait after a pass is exactly 4 s.
constexpr double BACKOFF_START_MS = 3999;
// Milliseconds. The waits after successive used-up lists are 4000, 5000, 6250, 7812.5 and so on, a
// quarter more each time, up to 20000.
constexpr double FIRST_BACKOFF_MS = 4000;
constexpr double MAX_BACKOFF_MS = 20000;
constexpr double BACKOFF_GROWTH = 1.25;
// The gap before the next entry of the same list. Short as it is, it makes goConnect come from the
// timer and not from inside the owner's call of getNextParam.
constexpr double NEXT_ENTRY_SECONDS = 0.1;
// The connect time-out tells the kind of an entry: shorter through a proxy.
constexpr int PROXIED_CONNECT_SECONDS = 1;
constexpr int DIRECT_CONNECT_SECONDS = 2;

// Nothing leads out of CLOSED. BUILDING goes to CONNECTING without a wait, because a finished list
// is tried at once. IDLE to WAITING serves a getNextParam after reset(), when the empty list leads
// to a back-off and then a new pass.
const std::initializer_list<std::pair<State, State>> ALLOWED_MOVES = {
    {State::IDLE, State::BUILDING},      {State::IDLE, State::WAITING},       {State::BUILDING, State::CONNECTING},
    {State::BUILDING, State::IDLE},      {State::CONNECTING, State::WAITING}, {State::CONNECTING, State::IDLE},
    {State::WAITING, State::CONNECTING}, {State::WAITING, State::BUILDING},   {State::WAITING, State::IDLE},
    {State::IDLE, State::CLOSED},        {State::BUILDING, State::CLOSED},    {State::CONNECTING, State::CLOSED},
    {State::WAITING, State::CLOSED},
};

std::string proxyText(const std::string& address, int port)
{
    return address + ":" + n2s(port);
}

// A road: the server and the proxy in front of it. The TLS session is with the server either
// way, but a proxy that intercepts TLS may be what refused, so each road counts alone.
std::string roadText(const TunnelParam& param)
{
    // This text is the key in refusedRoads_, so whatever makes two roads differ has to show in it:
    // one server can stand there as "server:443/tls via direct" and as "server:443/tls via
    // proxy:8080".
    return param.serverAddress + ":" + n2s(param.serverPort) + (param.useSsl ? "/tls" : "") + " via " +
           (param.isProxiedConnection() ? proxyText(param.httpProxyAddress, param.httpProxyPort) : "direct");
}

// Gives back the list's reference on each record. The list is emptied as well, so a second call
// finds nothing to release twice.
void releaseAll(std::vector<TunnelParam*>& params)
{
    for (TunnelParam*& param : params)
        derefParam(param);
    params.clear();
}

std::string entriesText(const std::list<ProxyInfo>& proxies)
{
    std::string text;
    for (const ProxyInfo& proxy : proxies)
        text += proxy.toString() + ", ";
    return text;
}

} // namespace

TunnelConnectIterator::TunnelConnectIterator(ConnectIteratorOwner* owner)
    : owner_(owner),
      backoffMs_(BACKOFF_START_MS),
      timer_(nullptr, this),
      state_(IDLE, stateName, ALLOWED_MOVES, TGroup::TUNNEL, CLASSNAME)
{
    timer_.setTimerName("TunnelHandler.Connect");
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "TunnelConnectIterator", "Create tunnel-connect-iterator");
}

TunnelConnectIterator::~TunnelConnectIterator()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "~TunnelConnectIterator", "Delete tunnel-connect-iterator");
    timer_.cancel();
    // The connect list holds copies of the pass's servers, so both lists and the initial record
    // each have references of their own to give back.
    clearConnList();
    releaseAll(pass_.servers);
    pacMan_.reset();
    if (initialParam_ != nullptr)
        derefParam(initialParam_);
}

// Indexed by the value of the state, so the names must stay in the order of the enum.
const char* TunnelConnectIterator::stateName(State s)
{
    static const char* const names[] = {"IDLE", "BUILDING", "CONNECTING", "WAITING", "CLOSED"};
    return names[s];
}

void TunnelConnectIterator::start()
{
    startPass();
}

TunnelParam* TunnelConnectIterator::getInitialParam()
{
    return initialParam(*TunnelConfig::ifc());
}

// Made at the first need and then kept, so later reports carry the same record even when the
// settings have changed. The iterator keeps the reference and gives it back in its destructor.
TunnelParam* TunnelConnectIterator::initialParam(TunnelConfig& settings)
{
    if (initialParam_ == nullptr)
        initialParam_ = settings.createControlParam(0, 0);
    return initialParam_;
}

// The servers are checked before every pass, not only the first: the settings may have been
// emptied since, and a pass over nothing would start the next one at once, without end.
void TunnelConnectIterator::startPass()
{
    TunnelConfig& settings = *TunnelConfig::ifc();
    if (settings.getProxyServerAddresses().empty() || settings.getProxyServerPorts().empty()) {
        // No timer is started on this path: the iterator rests until it is called again. The
        // report comes last because the owner may delete the iterator inside it.
        state_.moveTo(IDLE);
        owner_->connIsDown(initialParam(settings), ConnectError::BAD_SERVER_ADDR);
        return;
    }
    checkBrowserSettings(settings);
    // After the browser's settings, which may have changed the proxy and the PAC URL.
    readPassSettings(settings);
    checkPacScript();
}

// Takes the servers and the proxy once for the whole pass, so that a settings change during the
// wait for a PAC answer cannot shift the server that pacServer_ points to. Addresses run in the
// outer loop: A and B with the ports 80 and 443 give A:80, A:443, B:80, B:443.
void TunnelConnectIterator::readPassSettings(TunnelConfig& settings)
{
    releaseAll(pass_.servers);
    const int addresses = static_cast<int>(settings.getProxyServerAddresses().size());
    const int ports = static_cast<int>(settings.getProxyServerPorts().size());
    for (int a = 0; a < addresses; ++a) {
        for (int p = 0; p < ports; ++p)
            pass_.servers.push_back(settings.createControlParam(a, p));
    }
    pass_.proxyAddress = settings.getHttpProxyAddress();
    pass_.proxyPort = settings.getHttpProxyPort();
    pass_.pacUrl = settings.getProxyAutoConfigUrl();
    pacServer_ = 0;
}

void TunnelConnectIterator::getNextParam()
{
    // Stepping on before the skip keeps the entry that has just ended from being offered again,
    // and entries refused in the meantime cost no wait of their own.
    ++currentIndex_;
    skipRefused();
    double seconds = NEXT_ENTRY_SECONDS;
    if (isExhausted()) {
        // The start value 3999 makes the first wait 4000, the next 5000. A new pass does not set
        // the value back, reset() does, so fruitless passes move further apart.
        backoffMs_ = backoffMs_ < FIRST_BACKOFF_MS ? FIRST_BACKOFF_MS : backoffMs_ * BACKOFF_GROWTH;
        backoffMs_ = std::min(backoffMs_, MAX_BACKOFF_MS);
        seconds = backoffMs_ / 1000;
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "getNextParam",
              "Get next, will (re)connect in " + n2s(seconds) + " seconds");
    state_.moveTo(WAITING);
    TimeValue wait;
    wait.set(seconds);
    timer_.start(wait, Timer::ONCE, nullptr);
}

// The insert tells whether the road is new, so a repeated refusal is logged once. The list itself
// stays as it is: getNextParam skips the refused entries still ahead, and append leaves them out
// of later passes.
void TunnelConnectIterator::refuse(const TunnelParam& param)
{
    const std::string road = roadText(param);
    if (refusedRoads_.insert(road).second)
        VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "refuse", "Not trying " + road + " again: it refused the secure connection");
}

// Looks at the whole list, including the entries already tried. An empty list gives false.
bool TunnelConnectIterator::hasRoadNotRefused() const
{
    return std::any_of(connList_.begin(), connList_.end(), [this](const TunnelParam* p) { return !isRefused(*p); });
}

bool TunnelConnectIterator::isRefused(const TunnelParam& param) const
{
    return refusedRoads_.count(roadText(param)) != 0;
}

// A road may refuse after it was listed again further on in the same pass.
void TunnelConnectIterator::skipRefused()
{
    // The test for the end has to come first, since it guards the index into the list.
    while (!isExhausted() && isRefused(*connList_[currentIndex_]))
        ++currentIndex_;
}

// Back to the start, except that the refused roads, the PAC script object and the initial record
// are kept. Cancelling the timer stops a pending wait from starting a pass afterwards, and a PAC
// answer that arrives in IDLE is dropped. The next back-off begins at 4 s again.
void TunnelConnectIterator::reset()
{
    // "is conn-list" is the established log text, kept byte for byte.
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "reset",
              "Reset tunnel-connect-iterator, have " + n2s(connList_.size()) + " entries is conn-list");
    timer_.cancel();
    pacServer_ = 0;
    currentIndex_ = 0;
    clearConnList();
    releaseAll(pass_.servers);
    backoffMs_ = BACKOFF_START_MS;
    state_.moveTo(IDLE);
}

// The records stay until the destructor releases them. The state makes acceptsPacAnswer turn away
// an answer that is still under way.
void TunnelConnectIterator::close()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "close", "Close tunnel-connect-iterator");
    timer_.cancel();
    state_.moveTo(CLOSED);
}

std::optional<double> TunnelConnectIterator::armedWait() const
{
    if (!timer_.isActive())
        return std::nullopt;
    // Joins the interval's whole seconds and microseconds: 6 s and 250000 microseconds give 6.25,
    // the third back-off.
    return timer_.interval().sec() + timer_.interval().usec() / 1e6;
}

// Also called at once when a pass has been built. The owner may delete this iterator inside
// either call, so each is the last thing done.
void TunnelConnectIterator::onTimeout(const void*)
{
    timer_.cancel();
    // A used-up list means that the back-off after a pass has run out. Right after a build the
    // list has at least one entry and the index is 0, so that call goes on to connect.
    if (isExhausted()) {
        startPass();
        return;
    }
    state_.moveTo(CONNECTING);
    owner_->goConnect(connList_[currentIndex_]);
}

// BUILDING has to be set before the PAC script is asked, because answers are accepted in that
// state only. Without a Config, or with auto-detect off, the settings stay as they are and the
// pass goes on.
void TunnelConnectIterator::checkBrowserSettings(TunnelConfig& settings)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "checkBrowserSettings", "Checking browser-settings");
    state_.moveTo(BUILDING);
    currentIndex_ = 0;
    clearConnList();
    Config* config = Config::instance();
    if (config == nullptr)
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "syncConfig",
                  "Could not sync http proxy settings. The Config object is NULL.");
    else if (!config->getAutoDetect())
        VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "checkBrowserSettings", "Browser auto-detect disabled in config");
    else
        searchBrowserSettings(*config, settings);
}

void TunnelConnectIterator::searchBrowserSettings(Config& config, TunnelConfig& settings)
{
    HttpUtil util;
    if (!util.autoSearch()) {
        // "Seach" is the established log text, kept byte for byte.
        VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "checkBrowserSettings", "WARNING: Seach for browser-settings failed");
        return;
    }
    // Read before syncConfig and readConfig replace the old value, which the log line below still
    // needs.
    const std::string before = proxyText(settings.getHttpProxyAddress(), settings.getHttpProxyPort());
    if (!syncConfig(config, util)) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "checkBrowserSettings", "Browser-settings didn't change");
        return;
    }
    // syncConfig writes to Config, while the settings object answers from its parsed copy: without
    // this read the pass would go on with the old proxy.
    settings.readConfig();
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "checkBrowserSettings",
              "Browser-settings has changed, http-proxy before = " + before +
                  ", http-proxy now = " + proxyText(settings.getHttpProxyAddress(), settings.getHttpProxyPort()));
}

// Stores the browser's proxy and PAC URL where they differ from the configuration; an empty
// browser value replaces a configured one too. Answers whether anything was stored.
bool TunnelConnectIterator::syncConfig(Config& config, HttpUtil& util)
{
    bool changed = false;
    const std::string proxy = util.getHttpProxyUrlPlain();
    // What the store refuses is not stored, and not announced.
    if (config.getHttpProxyAddress() != proxy && config.setHttpProxyAddress(proxy)) {
        changed = true;
    }
    // The user info in a proxy or PAC URL can hold a password, so it is cut from the log text; the
    // stored value keeps it.
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "syncConfig", "Browser http-proxy = " + HttpUtil::withoutUserInfo(proxy));
    const std::string pacUrl = util.getPacScriptUrl();
    if (config.getProxyAutoConfigUrl() != pacUrl && config.setProxyAutoConfigUrl(pacUrl)) {
        changed = true;
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "syncConfig",
              "Browser pac-script url = " + HttpUtil::withoutUserInfo(pacUrl));
    return changed;
}

// Asks the PAC script about the server at pacServer_; the pass goes on when the answer arrives.
void TunnelConnectIterator::checkPacScript()
{
    const std::string& url = pass_.pacUrl;
    if (url.empty()) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "checkPacScript", "Not using pac-script");
        checkProxiedConn();
        return;
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "checkPacScript",
              "Checking pac-script at " + HttpUtil::withoutUserInfo(url));
    usePacMan(url);
    // The script is asked with a URL, so the server's TLS flag has to be turned into the scheme:
    // https with TLS, http without.
    const TunnelParam* server = pass_.servers[pacServer_];
    const std::string uri =
        std::string(server->useSsl ? "https://" : "http://") + server->serverAddress + ":" + n2s(server->serverPort);
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "checkPacScript", "Getting proxy from PAC for uri = " + uri);
    pacMan_->getProxyForUri(this, uri);
}

// One PacMan serves the questions of a pass, and later passes too while the URL stays the same.
// pacUrl_ records the URL it was made for; another URL replaces the object.
void TunnelConnectIterator::usePacMan(const std::string& url)
{
    if (pacMan_ != nullptr && url == pacUrl_) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "checkPacScript", "Pac-script is unchanged, using old script");
        return;
    }
    if (pacMan_ != nullptr) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "checkPacScript", "Pac-script has changed, fetch new script");
        pacMan_.reset();
    }
    pacMan_ = std::make_unique<PacMan>(url);
    pacUrl_ = url;
}

// Only the answer to the question of the pass being built counts.
bool TunnelConnectIterator::acceptsPacAnswer(const std::string& url) const
{
    if (state_.is(BUILDING))
        return true;
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "gotProxiesForUrl",
              "Ignoring PAC answer for " + url + " in state " + state_.name());
    return false;
}

void TunnelConnectIterator::gotProxiesForUrl(std::string url, std::list<ProxyInfo> proxies)
{
    if (!acceptsPacAnswer(url))
        return;
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "gotProxiesForUrl",
              "Got proxy for " + url + ": " + n2s(proxies.size()) + " entries in proxylist! " + entriesText(proxies));
    // pacServer_ still points to the server that was asked about, as it moves on only after the
    // whole answer has been listed.
    const TunnelParam* server = pass_.servers[pacServer_];
    // The script's order of preference becomes the order of the tries. An empty answer adds
    // nothing, and the pass still goes on.
    for (const ProxyInfo& proxy : proxies) {
        if (proxy.getKind() == ProxyInfo::PROXY) {
            append(server, proxy.getHost(), proxy.getPort(), PROXIED_CONNECT_SECONDS);
            continue;
        }
        // Any other kind is logged and then treated as direct: an answer of proxy, unknown, direct
        // gives one proxied and two direct entries.
        if (proxy.getKind() != ProxyInfo::DIRECT)
            VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "gotProxiesForUrl",
                      "Unknown type " + proxy.toString() + ", adding as direct");
        append(server, "", 0, DIRECT_CONNECT_SECONDS);
    }
    nextPacQuestion();
}

// In the order of the pass's servers; then on to the configured proxy.
void TunnelConnectIterator::nextPacQuestion()
{
    // With four servers the questions run from index 0 to 3, and the step to 4 ends them.
    if (++pacServer_ < pass_.servers.size())
        checkPacScript();
    else
        checkProxiedConn();
}

// One failure ends the questions for this pass: the servers not yet asked are skipped, while
// entries from earlier answers stay in the list.
void TunnelConnectIterator::failedRetrievingProxies(std::string url, std::string reason)
{
    if (!acceptsPacAnswer(url))
        return;
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "failedRetrievingProxies",
              "WARNING: Failed retrieving proxies for " + url + " : " + reason);
    checkProxiedConn();
}

void TunnelConnectIterator::checkProxiedConn()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "checkProxyConn",
              "Checking proxy-config, so far have " + n2s(connList_.size()) + " connections in list");
    const std::string& proxyAddress = pass_.proxyAddress;
    const int proxyPort = pass_.proxyPort;
    // Either value missing means no proxy, and the pass goes straight on to the direct
    // connections.
    if (proxyAddress.empty() || proxyPort == 0) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "checkProxyConn", "No http-proxy specified in configuration");
    } else if (listHasProxy(proxyAddress, proxyPort)) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "checkProxyConn",
                  "Not adding proxied-configuration, " + proxyAddress + " is already in list");
    } else {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "checkProxyConn", "Adding proxied connection(s)...");
        for (const TunnelParam* server : pass_.servers)
            append(server, proxyAddress, proxyPort, PROXIED_CONNECT_SECONDS);
    }
    pacServer_ = 0;
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "checkProxyConn",
              "After proxy, now we have " + n2s(connList_.size()) + " connections in list");
    checkDirectConn();
}

// Compares the proxy and not the server: one entry through it, taken from a PAC answer, is enough
// to keep checkProxiedConn from adding its own.
bool TunnelConnectIterator::listHasProxy(const std::string& address, int port) const
{
    return std::any_of(connList_.begin(), connList_.end(), [&address, port](const TunnelParam* p) {
        return p->isProxiedConnection() && p->httpProxyAddress == address && p->httpProxyPort == port;
    });
}

bool TunnelConnectIterator::listHasDirect() const
{
    return std::any_of(connList_.begin(), connList_.end(),
                       [](const TunnelParam* p) { return !p->isProxiedConnection(); });
}

// The last step of the build. What it adds stands at the end, so it is tried after the PAC answers
// and the configured proxy. A single direct entry from a PAC answer keeps it from adding more.
void TunnelConnectIterator::checkDirectConn()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "checkDirectConn",
              "Checking direct, so far have " + n2s(connList_.size()) + " connections in list");
    if (listHasDirect()) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "checkDirectConn", "Direct connection is already added");
    } else {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "checkDirectConn", "Adding direct connection(s)...");
        for (const TunnelParam* server : pass_.servers)
            append(server, "", 0, DIRECT_CONNECT_SECONDS);
    }
    pacServer_ = 0;
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "checkDirectConn", listText());
    if (connList_.empty()) {
        // Every road has refused: a pass over nothing would start the next one at once.
        state_.moveTo(IDLE);
        owner_->connIsDown(initialParam(*TunnelConfig::ifc()), ConnectError::SSL_CONN_FAILED);
        return;
    }
    onTimeout(nullptr);
}

// Works on a copy of the pass's record, so one server can stand in the list several times, each
// time with its own proxy and time limit.
void TunnelConnectIterator::append(const TunnelParam* server, const std::string& proxyAddress, int proxyPort,
                                   int maxConnectTime)
{
    auto* param = new TunnelParam(server);
    param->httpProxyAddress = proxyAddress;
    param->httpProxyPort = proxyPort;
    param->maxConnectTime = maxConnectTime;
    // The test comes after the proxy fields are filled in, since they are part of the road's text.
    // A refused copy never enters the list, so it has to be released here.
    if (isRefused(*param)) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "append", "Leaving out " + roadText(*param) + ", it refused before");
        derefParam(param);
        return;
    }
    connList_.push_back(param);
}

void TunnelConnectIterator::clearConnList()
{
    releaseAll(connList_);
}

// Shows the records in the order in which they will be tried.
std::string TunnelConnectIterator::listText() const
{
    std::string text = "Have " + n2s(connList_.size()) + " elements in connect-list: \n";
    for (const TunnelParam* param : connList_)
        text += "\t" + param->toString() + "\n";
    return text;
}
