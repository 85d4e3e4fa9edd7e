#pragma once

#include <string>
#include <vector>

// Splits proxy and PAC-script URLs into host and port, and reads the user's browser proxy
// settings (Firefox prefs.js). Created on the stack, asked, and dropped; no network traffic.
class HttpUtil {
public:
    typedef void (*TraceFunction)(std::string className, std::string method, std::string text);

    // Browser codes of getDefaultBrowser.
    enum Browser { INTERNET_OPTIONS = 0, FIREFOX = 1, MOZILLA = 2, NETSCAPE = 3, OPERA = 4 };

    HttpUtil();
    ~HttpUtil();

    void setTraceFunction(TraceFunction function);

    void parseUrl(std::string url, std::string& host, std::string& port);
    // Whether the URL's authority carries user information ("user:password@"); an "@" in a path
    // or query is no user information.
    static bool hasUserInfo(const std::string& url);
    // The URL with its user information shown as "*****", fit for a log line.
    static std::string withoutUserInfo(const std::string& url);
    void parseSimple(std::string url, std::string& httpHost, std::string& httpPort, std::string& httpsHost,
                     std::string& httpsPort);
    void parseAdvanced(std::string entry, std::string& httpHost, std::string& httpPort, std::string& httpsHost,
                       std::string& httpsPort);
    void parseProxyList(std::string list, std::string& httpHost, std::string& httpPort, std::string& httpsHost,
                        std::string& httpsPort);
    static char* trim(char* text);

    void setPacScriptUrl(std::string url);
    bool autoSearch();
    int getDefaultBrowser();

    // The folder below which prefs.js is searched; $HOME/.mozilla/firefox unless set.
    void setFirefoxProfileDir(const std::string& dir);
    const std::string& getFirefoxProfileDir() const;

    bool readFirefoxPrefs();
    bool readPrefsJs(std::string path);
    std::vector<std::string> findFiles(const std::string& dir);
    bool readInternetOptions();
    bool readMozillaPrefs();
    bool readNetscapePrefs();
    bool readOperaPrefs();
    void parsePrefsJsIntValue(std::string line, std::string& value);
    void parsePrefsJsStringValue(std::string line, std::string& value);

    std::string getPacScriptUrl();
    std::string getPacScriptAddr() const;
    std::string getPacScriptPort() const;
    std::string getHttpProxyAddr() const;
    std::string getHttpProxyPort() const;
    std::string getHttpsProxyAddr() const;
    std::string getHttpsProxyPort() const;
    std::string getHttpProxyUrl();
    std::string getHttpProxyUrlPlain() const;

private:
    struct DirId {
        unsigned long device;
        unsigned long inode;
    };

    bool fitsWorkingBuffer(const std::string& text, const char* method);
    void listInto(const std::string& path, const std::string& prefix, std::vector<DirId>& open,
                  std::vector<std::string>& out);
    void applyProxyType(const std::string& type, const std::string& autoconfigUrl, const std::string& httpText,
                        const std::string& httpPortText, const std::string& sslText, const std::string& sslPortText);
    void parseValue(const std::string& line, const std::string& open, const std::string& close, const char* method,
                    std::string& value);
    void trace(const char* method, const std::string& text);

    std::string pacScriptUrl_;
    std::string pacScriptAddr_;
    std::string pacScriptPort_;
    std::string httpProxyAddr_;
    std::string httpProxyPort_;
    std::string httpsProxyAddr_;
    std::string httpsProxyPort_;
    TraceFunction traceFunction_ = nullptr;
    std::string firefoxProfileDir_;
};
