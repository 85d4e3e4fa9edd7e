/*
 * Finds the proxy settings a browser has stored, and splits URLs and proxy lists into host and
 * port, both kept as text. A search walks the Firefox profile folder for a prefs.js, gathers its
 * proxy lines and turns them into proxy fields or a PAC script URL, which the getters then answer.
 * The list and entry parsers write into the caller's strings and leave them untouched on input
 * they cannot use, so a caller that must tell the difference passes empty strings.
 */
#include "net/HttpUtil.h"

#include "util/StringUtil.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace {

// The working buffers of the URL functions hold this many bytes, terminator included.
constexpr size_t WORK_BUFFER = 1024;
// prefs.js lines are read through a buffer of this size, terminator included.
constexpr size_t PREFS_LINE_BUFFER = 2048;

const char* const CLASS_NAME = "HttpUtil";

// The "@" that ends a URL's user information: the last one of its authority, which a path, a
// query or a fragment ends ("http://pac.example/p.pac?who=a@b" names none); npos when there is none.
size_t userInfoEnd(const std::string& url)
{
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = url.find_first_of("/?#", start);
    const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
    return at != std::string::npos && at >= start ? at : std::string::npos;
}

bool isTrimmed(char c)
{
    // The signed cast makes bytes from 128 up negative, so they are trimmed along with control
    // characters and blanks, whether or not plain char is signed.
    return static_cast<signed char>(c) <= 32;
}

std::string trimmed(const std::string& text)
{
    size_t first = 0;
    size_t last = text.size();
    while (first < last && isTrimmed(text[first])) {
        ++first;
    }
    while (last > first && isTrimmed(text[last - 1])) {
        --last;
    }
    return text.substr(first, last - first);
}

// The non-empty pieces between any of the delimiters, each trimmed.
std::vector<std::string> tokens(const std::string& text, const char* delimiters)
{
    std::vector<std::string> pieces;
    size_t from = 0;
    while (from <= text.size()) {
        const size_t to = std::min(text.find_first_of(delimiters, from), text.size());
        if (to > from) {
            pieces.push_back(trimmed(text.substr(from, to - from)));
        }
        from = to + 1;
    }
    return pieces;
}

std::string validPortOr(const std::string& port, const char* fallback)
{
    // Text without a leading number reads as 0 and so gets the fallback, as do "0" and "70000".
    const long number = std::strtol(port.c_str(), nullptr, 10);
    return number >= 1 && number <= 65535 ? port : std::string(fallback);
}

// Host and port from pieces [host, port?] with the scheme's default port.
void takeHostAndPort(const std::vector<std::string>& pieces, size_t hostIndex, const char* defaultPort,
                     std::string& host, std::string& port)
{
    host = pieces[hostIndex];
    port = hostIndex + 1 < pieces.size() ? validPortOr(pieces[hostIndex + 1], defaultPort) : defaultPort;
}

bool endsWithPrefsJs(const std::string& entry)
{
    // The slash is part of the match, so a prefs.js listed directly in the searched folder, with
    // no subfolder before it, does not count.
    static const std::string name = "/prefs.js";
    return entry.size() >= name.size() && entry.compare(entry.size() - name.size(), name.size(), name) == 0;
}

std::string withoutLineEnd(const char* line)
{
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// After a buffer-full read: true when the line ended right there (a 2047-character line).
bool endsLine(FILE* file)
{
    const int next = std::fgetc(file);
    if (next == '\n' || next == EOF) {
        return true;
    }
    std::ungetc(next, file);
    return false;
}

std::string defaultProfileDir()
{
    const char* home = std::getenv("HOME");
    // Without a HOME the folder name stays empty, and findFiles then answers an empty list.
    return home != nullptr && *home != '\0' ? std::string(home) + "/.mozilla/firefox" : std::string();
}

} // namespace

HttpUtil::HttpUtil() : firefoxProfileDir_(defaultProfileDir()) {}

HttpUtil::~HttpUtil() = default;

void HttpUtil::setTraceFunction(TraceFunction function)
{
    traceFunction_ = function;
}

void HttpUtil::parseUrl(std::string url, std::string& host, std::string& port)
{
    // Parsing goes into fresh strings, so a URL that yields no host empties the caller's host and
    // port instead of leaving earlier values; this also drops the lone port "80" that an empty URL
    // produces.
    std::string httpHost;
    std::string httpPort;
    std::string httpsHost;
    std::string httpsPort;
    parseSimple(url, httpHost, httpPort, httpsHost, httpsPort);
    if (!httpHost.empty()) {
        host = httpHost;
        port = httpPort;
    } else if (!httpsHost.empty()) {
        host = httpsHost;
        port = httpsPort;
    } else {
        host.clear();
        port.clear();
    }
}

bool HttpUtil::hasUserInfo(const std::string& url)
{
    return userInfoEnd(url) != std::string::npos;
}

std::string HttpUtil::withoutUserInfo(const std::string& url)
{
    const size_t at = userInfoEnd(url);
    if (at == std::string::npos) {
        return url;
    }
    const size_t scheme = url.find("://");
    const size_t start = scheme != std::string::npos && scheme < at ? scheme + 3 : 0;
    return url.substr(0, start) + "*****" + url.substr(at);
}

void HttpUtil::parseSimple(std::string url, std::string& httpHost, std::string& httpPort, std::string& httpsHost,
                           std::string& httpsPort)
{
    if (!fitsWorkingBuffer(url, "parseSimple")) {
        return;
    }
    // At most one of the two pairs is filled, by scheme; another scheme such as ftp leaves all
    // four strings as they were.
    if (url.find("://") != std::string::npos) {
        const std::vector<std::string> pieces = tokens(url, ":/");
        if (pieces.size() < 2) {
            return;
        }
        const std::string scheme = StringUtil::toLower(pieces[0]);
        if (scheme == "http") {
            takeHostAndPort(pieces, 1, "80", httpHost, httpPort);
        } else if (scheme == "https") {
            takeHostAndPort(pieces, 1, "443", httpsHost, httpsPort);
        }
        return;
    }
    if (url.find(':') == std::string::npos) {
        httpHost = trimmed(url);
        httpPort = "80";
        return;
    }
    // ":8080" names no host and is ignored; "host:" has one piece and gets port 80.
    if (url[0] != ':') {
        const std::vector<std::string> pieces = tokens(url, ":");
        if (!pieces.empty()) {
            takeHostAndPort(pieces, 0, "80", httpHost, httpPort);
        }
    }
}

void HttpUtil::parseAdvanced(std::string entry, std::string& httpHost, std::string& httpPort, std::string& httpsHost,
                             std::string& httpsPort)
{
    if (!fitsWorkingBuffer(entry, "parseAdvanced")) {
        return;
    }
    const std::vector<std::string> pieces = tokens(entry, "=");
    if (pieces.size() < 2) {
        return;
    }
    const std::string scheme = StringUtil::toLower(pieces[0]);
    std::string value = pieces[1];
    const size_t schemeEnd = value.find("://");
    if (schemeEnd != std::string::npos) {
        value = value.substr(schemeEnd + 3);
    }
    const std::vector<std::string> hostAndPort = tokens(value, ":");
    if (hostAndPort.empty()) {
        return;
    }
    if (scheme == "http") {
        takeHostAndPort(hostAndPort, 0, "80", httpHost, httpPort);
    } else if (scheme == "https") {
        takeHostAndPort(hostAndPort, 0, "443", httpsHost, httpsPort);
    }
}

void HttpUtil::parseProxyList(std::string list, std::string& httpHost, std::string& httpPort, std::string& httpsHost,
                              std::string& httpsPort)
{
    if (!fitsWorkingBuffer(list, "parseProxyList")) {
        return;
    }
    list = trimmed(list);
    // An "=" marks a list by scheme, such as "http=a:81;https=b:444", which can fill both pairs; a
    // later entry for the same scheme replaces the earlier one. Otherwise only the address before
    // the first semicolon is used.
    if (list.find('=') != std::string::npos) {
        for (const std::string& entry : tokens(list, ";")) {
            if (entry.find('=') != std::string::npos) {
                parseAdvanced(entry, httpHost, httpPort, httpsHost, httpsPort);
            }
        }
    } else {
        parseSimple(list.substr(0, list.find(';')), httpHost, httpPort, httpsHost, httpsPort);
    }
}

char* HttpUtil::trim(char* text)
{
    if (text == nullptr) {
        return nullptr;
    }
    char* first = text;
    while (*first != '\0' && isTrimmed(*first)) {
        ++first;
    }
    size_t length = std::strlen(first);
    while (length > 0 && isTrimmed(first[length - 1])) {
        --length;
    }
    // The ranges may overlap, hence memmove. The result is never longer than the text was, so the
    // terminator fits in the caller's memory.
    std::memmove(text, first, length);
    text[length] = '\0';
    return text;
}

void HttpUtil::setPacScriptUrl(std::string url)
{
    pacScriptUrl_ = url;
    parseUrl(url, pacScriptAddr_, pacScriptPort_);
}

bool HttpUtil::autoSearch()
{
    // The readers assign only what they find, so the script URL and proxies of an earlier search
    // are dropped first.
    pacScriptUrl_.clear();
    httpProxyAddr_.clear();
    httpProxyPort_.clear();
    httpsProxyAddr_.clear();
    httpsProxyPort_.clear();
    switch (getDefaultBrowser()) {
    case INTERNET_OPTIONS:
        return readInternetOptions();
    case FIREFOX:
        return readFirefoxPrefs();
    case MOZILLA:
        return readMozillaPrefs();
    case NETSCAPE:
        return readNetscapePrefs();
    case OPERA:
        return readOperaPrefs();
    default:
        return false;
    }
}

int HttpUtil::getDefaultBrowser()
{
    return FIREFOX;
}

void HttpUtil::setFirefoxProfileDir(const std::string& dir)
{
    firefoxProfileDir_ = dir;
}

const std::string& HttpUtil::getFirefoxProfileDir() const
{
    return firefoxProfileDir_;
}

bool HttpUtil::readFirefoxPrefs()
{
    trace("readFirefoxPrefs", "");
    // The list comes back sorted, so with several profiles the one whose path is first in byte
    // order is read.
    const std::vector<std::string> entries = findFiles(firefoxProfileDir_);
    // Only a file named exactly prefs.js below the profile folder, not prefs.js.bak and the like.
    const auto found = std::find_if(entries.begin(), entries.end(), endsWithPrefsJs);
    if (found == entries.end()) {
        trace("readFirefoxPrefs", "Could not find prefs.js file in path (or any sub directory): " + firefoxProfileDir_);
        return false;
    }
    return readPrefsJs(firefoxProfileDir_ + "/" + *found);
}

bool HttpUtil::readPrefsJs(std::string path)
{
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        trace("readPrefsJs", "Could not open: " + path);
        return false;
    }
    trace("readPrefsJs", "Parsing: " + path);

    std::string autoconfigUrl;
    std::string httpText;
    std::string httpPortText;
    std::string sslText;
    std::string sslPortText;
    std::string typeText;
    struct Preference {
        const char* quotedName;
        bool isString;
        std::string* target;
    };
    // The quotes are part of the names so that network.proxy.http does not also match the lines of
    // network.proxy.http_port.
    const Preference preferences[] = {
        {"\"network.proxy.autoconfig_url\"", true, &autoconfigUrl}, {"\"network.proxy.http\"", true, &httpText},
        {"\"network.proxy.http_port\"", false, &httpPortText},      {"\"network.proxy.ssl\"", true, &sslText},
        {"\"network.proxy.ssl_port\"", false, &sslPortText},        {"\"network.proxy.type\"", false, &typeText},
    };

    char buffer[PREFS_LINE_BUFFER];
    while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
        // A full buffer holds 2047 characters without the newline; endsLine then looks at the next
        // character to tell a line that just fits from one that goes on.
        const bool wholeLine = std::strchr(buffer, '\n') != nullptr || endsLine(file);
        const std::string line = withoutLineEnd(buffer);
        if (StringUtil::startsWith(line, "user_pref")) {
            for (const Preference& preference : preferences) {
                if (line.find(preference.quotedName) == std::string::npos) {
                    continue;
                }
                trace("readPrefsJs", line);
                if (preference.isString) {
                    parsePrefsJsStringValue(line, *preference.target);
                } else {
                    parsePrefsJsIntValue(line, *preference.target);
                }
                break;
            }
        }
        if (!wholeLine) {
            break; // an overlong line ends the reading; what was found so far counts
        }
    }
    // The type decides which values count, and its line may come before or after theirs, so they
    // are applied only once the reading is over. The answer is true for any file that opened, even
    // one without proxy lines.
    applyProxyType(typeText, autoconfigUrl, httpText, httpPortText, sslText, sslPortText);
    std::fclose(file);
    return true;
}

void HttpUtil::applyProxyType(const std::string& type, const std::string& autoconfigUrl, const std::string& httpText,
                              const std::string& httpPortText, const std::string& sslText,
                              const std::string& sslPortText)
{
    if (type.empty()) {
        trace("readPrefsJs", "Direct connection");
    } else if (type == "1") {
        trace("readPrefsJs", "HTTP proxy");
        // The host text goes through parseSimple so that a scheme in front is accepted; a port
        // found there is dropped, because the port has a preference of its own. Empty text leaves
        // the host as it was.
        auto proxyHost = [this](const std::string& text, std::string& host) {
            std::string httpHost;
            std::string httpPort;
            std::string httpsHost;
            std::string httpsPort;
            parseSimple(text, httpHost, httpPort, httpsHost, httpsPort);
            if (!httpsHost.empty()) {
                host = httpsHost;
            } else if (!httpHost.empty()) {
                host = httpHost;
            }
        };
        proxyHost(httpText, httpProxyAddr_);
        if (!httpPortText.empty()) {
            httpProxyPort_ = httpPortText;
        }
        proxyHost(sslText, httpsProxyAddr_);
        if (!sslPortText.empty()) {
            httpsProxyPort_ = sslPortText;
        }
    } else if (type == "2") {
        trace("readPrefsJs", "Pac script");
        setPacScriptUrl(autoconfigUrl);
    } else if (type == "4") {
        trace("readPrefsJs", "Auto");
    }
}

std::vector<std::string> HttpUtil::findFiles(const std::string& dir)
{
    std::vector<std::string> entries;
    if (dir.empty()) {
        return entries;
    }
    std::vector<DirId> open;
    listInto(dir, "", open, entries);
    // readdir promises no order; sorting keeps the first match the same from run to run while the
    // folders do not change.
    std::sort(entries.begin(), entries.end());
    return entries;
}

void HttpUtil::listInto(const std::string& path, const std::string& prefix, std::vector<DirId>& open,
                        std::vector<std::string>& out)
{
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        if (prefix.empty()) { // a subfolder that does not open is simply no folder to list
            trace("findFiles", "Could not open dir: " + path + ", reason: " + std::strerror(errno));
        }
        return;
    }
    struct stat info {};
    const bool known = ::fstat(::dirfd(dir), &info) == 0;
    if (known) {
        // This list holds the folders from the top down to the current one, by device and inode,
        // since links can give one folder many paths. The pop at the end must match this push, so
        // both depend on the same flag.
        open.push_back({static_cast<unsigned long>(info.st_dev), static_cast<unsigned long>(info.st_ino)});
    }
    // Subfolders are collected here and visited after the close, so a deep tree does not hold one
    // open handle per level.
    std::vector<std::string> subfolders;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Names are relative to the top folder, as in "p1/prefs.js"; "." and ".." are listed too
        // but not entered.
        out.push_back(prefix + name);
        if (name != "." && name != "..") {
            subfolders.push_back(name);
        }
    }
    ::closedir(dir);

    for (const std::string& name : subfolders) {
        const std::string child = path + "/" + name;
        struct stat childInfo {};
        // stat follows links; a folder already open further up this path would loop.
        if (::stat(child.c_str(), &childInfo) != 0 || !S_ISDIR(childInfo.st_mode)) {
            continue;
        }
        const bool onPath = std::any_of(open.begin(), open.end(), [&](const DirId& id) {
            return id.device == static_cast<unsigned long>(childInfo.st_dev) &&
                   id.inode == static_cast<unsigned long>(childInfo.st_ino);
        });
        // Only folders on the current path are refused: a link to a sibling is still walked, so
        // its files can appear twice under different names.
        if (!onPath) {
            listInto(child, prefix + name + "/", open, out);
        }
    }
    if (known) {
        open.pop_back();
    }
}

bool HttpUtil::readInternetOptions()
{
    trace("readInternetOptions", "");
    return false;
}

bool HttpUtil::readMozillaPrefs()
{
    trace("readMozillaPrefs", "Not implemented");
    return false;
}

bool HttpUtil::readNetscapePrefs()
{
    trace("readNetscapePrefs", "Not implemented");
    return false;
}

bool HttpUtil::readOperaPrefs()
{
    trace("readOperaPrefs", "Not implemented");
    return false;
}

void HttpUtil::parsePrefsJsIntValue(std::string line, std::string& value)
{
    // For user_pref("network.proxy.http_port", 3128); the opening text is found at 35 and the
    // closing one at 41, so parseValue takes 41 - 35 - 2 = 4 characters from 37.
    parseValue(line, ", ", ");", "parsePrefsJsIntValue", value);
}

void HttpUtil::parsePrefsJsStringValue(std::string line, std::string& value)
{
    parseValue(line, ", \"", "\");", "parsePrefsJsStringValue", value);
}

void HttpUtil::parseValue(const std::string& line, const std::string& open, const std::string& close,
                          const char* method, std::string& value)
{
    const size_t start = line.find(open);
    const size_t end = line.find(close);
    // An empty string value has its closing text right after the opening one and is refused like a
    // malformed line, so the target keeps what it held.
    if (start == std::string::npos || end == std::string::npos || end <= start + open.size()) {
        trace(method, "Could not parse prefs.js: " + line);
        return;
    }
    value = line.substr(start + open.size(), end - start - open.size());
}

std::string HttpUtil::getPacScriptUrl()
{
    trace("getPacScriptUrl", pacScriptUrl_);
    return pacScriptUrl_;
}

std::string HttpUtil::getPacScriptAddr() const
{
    return pacScriptAddr_;
}

std::string HttpUtil::getPacScriptPort() const
{
    return pacScriptPort_;
}

std::string HttpUtil::getHttpProxyAddr() const
{
    return httpProxyAddr_;
}

std::string HttpUtil::getHttpProxyPort() const
{
    return httpProxyPort_;
}

std::string HttpUtil::getHttpsProxyAddr() const
{
    return httpsProxyAddr_;
}

std::string HttpUtil::getHttpsProxyPort() const
{
    return httpsProxyPort_;
}

std::string HttpUtil::getHttpProxyUrl()
{
    std::string url;
    auto asUrl = [](const char* scheme, const std::string& host, const std::string& port) {
        return scheme + host + (port.empty() ? "" : ":" + port) + "/";
    };
    if (!httpsProxyAddr_.empty()) {
        url = asUrl("https://", httpsProxyAddr_, httpsProxyPort_);
    } else if (!httpProxyAddr_.empty()) {
        url = asUrl("http://", httpProxyAddr_, httpProxyPort_);
    }
    trace("getHttpProxyUrl", url);
    return url;
}

std::string HttpUtil::getHttpProxyUrlPlain() const
{
    // The preference is that of getHttpProxyUrl, so both name the same proxy; the port goes with
    // the chosen host and is not borrowed from the other.
    const bool secure = !httpsProxyAddr_.empty();
    const std::string& host = secure ? httpsProxyAddr_ : httpProxyAddr_;
    const std::string& port = secure ? httpsProxyPort_ : httpProxyPort_;
    if (host.empty()) {
        return {};
    }
    return port.empty() ? host : host + ":" + port;
}

bool HttpUtil::fitsWorkingBuffer(const std::string& text, const char* method)
{
    // One byte is kept for a terminator, so 1023 characters are the longest text accepted.
    if (text.size() < WORK_BUFFER) {
        return true;
    }
    trace(method, "ERROR: Text of " + n2s(text.size()) + " characters is too long, ignored");
    return false;
}

void HttpUtil::trace(const char* method, const std::string& text)
{
    if (traceFunction_ != nullptr) {
        traceFunction_(CLASS_NAME, method, text);
    }
}
