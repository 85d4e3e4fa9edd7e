// The "set httpproxy" handler of CliCommands.

#include "cli/CliCommands.h"

#include "net/HttpUtil.h"
#include "sdk/core/Config.h"
#include "sdk/core/ConfigListener.h"
#include "util/Base64.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

namespace {

const char* const CLASSNAME = "CliCommands";
const char* const CREDENTIALS_IN_URL =
    "credentials in a proxy URL are refused, give them with 'set httpproxy cred <userid> <passwd>'";

bool hasNul(const std::string& text)
{
    return text.find('\0') != std::string::npos;
}

// No setting takes a NUL byte; the URL parser would drop one unseen.
std::string nulRefusal(const char* what)
{
    return std::string(what) + " cannot hold a NUL byte";
}

// Why the store refused a URL; the URL itself is left out, as it may carry a password.
std::string urlRefusal(const std::string& url, const char* what)
{
    if (HttpUtil::hasUserInfo(url)) {
        return CREDENTIALS_IN_URL;
    }
    return hasNul(url) ? nulRefusal(what)
                       : std::string(what) + " cannot be kept in the settings file (a blank at its end?)";
}

// One "set httpproxy" request. The proxy address, PAC URL and auto-detect switch are read once,
// before the options are walked; the changes are collected into one mask, announced once.
class HttpProxyChange {
public:
    explicit HttpProxyChange(Config& config)
        : config(config),
          addr(config.getHttpProxyAddress()),
          pac(config.getProxyAutoConfigUrl()),
          autoDetect(config.getAutoDetect())
    {
    }

    // False when the store refused a value or a URL carried credentials: the walk ends.
    [[nodiscard]] bool apply(const std::string& option, const std::string& value)
    {
        if (option == "direct") {
            return direct();
        }
        if (option == "addr") {
            return address(value);
        }
        if (option == "script") {
            return script(value);
        }
        if (option == "auto") {
            return searchBrowser();
        }
        if (hasNul(value)) {
            why = nulRefusal("the credentials");
            return false;
        }
        cred = cred.empty() ? value : cred + ":" + value; // "cred" (its user, then its password)
        return true;
    }

    [[nodiscard]] bool storeCredentials()
    {
        if (cred.empty()) {
            return true;
        }
        std::string wanted;
        if (cred != "-:-") {
            wanted =
                Base64::encode(reinterpret_cast<const unsigned char*>(cred.data()), static_cast<unsigned>(cred.size()));
        }
        if (wanted == config.getHttpProxyCredentials() ||
            store(config.setHttpProxyCredentials(wanted), CP_HTTP_PROXY_CREDENTIALS)) {
            return true;
        }
        why = "the credentials cannot be kept in the settings file";
        return false;
    }

    unsigned changes() const { return mask; }
    // Why the walk ended early; empty when nothing was refused.
    const std::string& refusal() const { return why; }

private:
    bool store(bool stored, unsigned bit)
    {
        mask |= stored ? bit : 0U;
        return stored;
    }

    // An empty text and a flag are never refused.
    void endAutoDetect()
    {
        if (autoDetect) {
            (void)store(config.setAutoDetect(false), CP_AUTO_DETECT);
        }
    }

    bool direct()
    {
        if (!CliCommands::isNoProxy(addr)) {
            (void)store(config.setHttpProxyAddress(""), CP_HTTP_PROXY_ADDRESS);
        }
        if (!pac.empty()) {
            (void)store(config.setProxyAutoConfigUrl(""), CP_PROXY_AUTO_CONFIG_URL);
        }
        endAutoDetect();
        return true;
    }

    // Before anything is parsed or stored. Parsed as an address, "user:secret@host" would give
    // the host "user", and a script URL would keep the password: the credentials have an option
    // of their own.
    bool takesUrl(const std::string& url, const char* what)
    {
        if (!HttpUtil::hasUserInfo(url) && !hasNul(url)) {
            return true;
        }
        VDC_TRACE(TGroup::CLI, TLevel::WARNING, "set",
                  HttpUtil::hasUserInfo(url)
                      ? "ERROR: user information in a proxy URL is not taken: " + HttpUtil::withoutUserInfo(url)
                      : "ERROR: " + nulRefusal(what));
        why = urlRefusal(url, what);
        return false;
    }

    bool address(const std::string& url)
    {
        if (!takesUrl(url, "the proxy address")) {
            return false;
        }
        std::string wanted;
        if (url != "-") {
            HttpUtil parser;
            std::string host;
            std::string port;
            parser.parseUrl(url, host, port);
            wanted = host.empty() ? "" : port.empty() ? host : host + ":" + port;
        }
        const bool same = wanted == addr || (wanted.empty() && CliCommands::isNoProxy(addr));
        if (!same && !store(config.setHttpProxyAddress(wanted), CP_HTTP_PROXY_ADDRESS)) {
            why = urlRefusal(url, "the proxy address");
            return false;
        }
        endAutoDetect();
        return true;
    }

    bool script(const std::string& url)
    {
        if (!takesUrl(url, "the script URL")) {
            return false;
        }
        const std::string wanted = url == "-" ? "" : url;
        if (wanted != pac && !store(config.setProxyAutoConfigUrl(wanted), CP_PROXY_AUTO_CONFIG_URL)) {
            why = urlRefusal(wanted, "the script URL");
            return false;
        }
        endAutoDetect();
        return true;
    }

    bool searchBrowser()
    {
        if (!autoDetect) {
            (void)store(config.setAutoDetect(true), CP_AUTO_DETECT);
        }
        HttpUtil browser;
        browser.setTraceFunction(nullptr);
        if (!browser.autoSearch()) {
            return true;
        }
        const std::string url = browser.getHttpProxyUrl();
        if (url != addr && !store(config.setHttpProxyAddress(url), CP_HTTP_PROXY_ADDRESS)) {
            why = urlRefusal(url, "the browser's proxy address");
            return false;
        }
        const std::string pacUrl = browser.getPacScriptUrl();
        if (pacUrl != pac && !store(config.setProxyAutoConfigUrl(pacUrl), CP_PROXY_AUTO_CONFIG_URL)) {
            why = urlRefusal(pacUrl, "the browser's script URL");
            return false;
        }
        return true;
    }

    Config& config;
    const std::string addr;
    const std::string pac;
    const bool autoDetect;
    std::string cred;
    unsigned mask = 0;
    std::string why;
};

} // namespace

std::string CliCommands::setHttpProxy(const structCliCommand& cmd)
{
    HttpProxyChange change(*config);
    bool stored = true;
    for (int i = 0; i < cmd.valueCount && stored; ++i) {
        stored = change.apply(cmd.optionNames[i], cmd.values[i]);
    }
    stored = stored && change.storeCredentials();
    // The setters have saved the file; what was stored before a refusal is announced all the same.
    if (change.changes() != 0) {
        config->notifyListeners(change.changes());
    }
    if (!stored) {
        return "set failed, " + change.refusal();
    }
    return change.changes() != 0 ? "set succeeded" : "set ignored (no changes)";
}
