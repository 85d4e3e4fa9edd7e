#pragma once

#include "proxy/HttpContentListener.h"
#include "proxy/HttpUrl.h"
#include "proxy/ProxyInfo.h"
#include "util/StateMachine.h"

#include <list>
#include <memory>
#include <string>

class HttpGetter;
class HttpGetterEss;
class HttpGetterSimple;
class PacScriptEngine;
class ProxyCallBack;

// Tells which proxies lead to a URL, from the PAC script at the PacMan's own URL. The script is
// fetched once when the PacMan is made, with the first getter; a failed fetch or evaluation
// switches once to the fallback getter and a fresh JavaScript heap. Every question gets exactly
// one answer through its ProxyCallBack, from a later reactor pass; questions asked before the
// script is there wait for it. Engine thread only; evaluations block it (up to their budget, or
// until the engine is asked to stop: a question cut short that way gets no answer).
class PacMan : public HttpContentListener {
public:
    static const char* const CLASSNAME;
    enum ScriptState { FETCHING = 0, COMPLETE = 1, FAILED = 2 };
    static const char* stateName(ScriptState s);

    // Starts fetching the script at once.
    explicit PacMan(std::string pacUrl);
    explicit PacMan(const HttpUrl& pacUrl);
    // May be called from inside an answer: questions not yet answered are dropped.
    ~PacMan() override;
    PacMan(const PacMan&) = delete;
    PacMan& operator=(const PacMan&) = delete;

    void getProxyForUri(ProxyCallBack* callback, std::string url);
    void getProxyForUri(ProxyCallBack* callback, const HttpUrl& url);
    // The answer names url as given; the script is asked FindProxyForURL(url, host).
    void getProxyForUri(ProxyCallBack* callback, std::string url, std::string host);

    void connectionFailed(std::string reason) override;
    void connectionRejected(int code, std::string text) override;
    void onInput(std::string contentType, const char* data, unsigned long length, bool complete) override;

private:
    class ProxyQuery;

    bool initJs();
    void run(ProxyQuery& query);
    void execute(ProxyQuery& query);
    void failedRetrievingProxies(ProxyQuery& query, const std::string& reason);
    void switchToFallback();
    void fetchFailed(const std::string& answer);
    // The last thing a caller does: the callback may delete this PacMan.
    void answer(ProxyQuery& query, const std::list<ProxyInfo>& proxies);
    void answerFailure(ProxyQuery& query, const std::string& reason);
    std::unique_ptr<ProxyQuery> takeOut(ProxyQuery& query);

    std::unique_ptr<HttpGetterEss> firstGetter_; // null after the switch
    std::unique_ptr<HttpGetterSimple> fallbackGetter_;
    HttpGetter* currentGetter_ = nullptr;
    std::string script_;
    std::unique_ptr<PacScriptEngine> engine_;
    StateMachine<ScriptState> state_;
    std::list<std::unique_ptr<ProxyQuery>> queries_; // every question not yet answered
};
