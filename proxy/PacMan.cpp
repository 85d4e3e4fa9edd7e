/*
 * Answers proxy questions by running a downloaded PAC script once per question. Every question
 * becomes a ProxyQuery in queries_ and is worked on from its own timer, so no callback runs inside
 * getProxyForUri or inside a getter's call. The state decides what a question does: in FETCHING it
 * waits, in COMPLETE it is evaluated, and in FAILED it triggers the one switch to the fallback
 * getter, or is answered with a failure once that switch is spent. The getters drive the state
 * through onInput, connectionRejected and connectionFailed, which only schedule the waiting
 * questions.
 */
#include "proxy/PacMan.h"

#include "proxy/HttpGetterEss.h"
#include "proxy/HttpGetterSimple.h"
#include "proxy/PacScriptEngine.h"
#include "proxy/ProxyCallBack.h"
#include "thread/TimerUtil.h"
#include "util/NumberFormat.h"
#include "util/TimeoutListener.h"
#include "util/Timer.h"
#include "util/TraceFunctor.h"

#include <optional>

const char* const PacMan::CLASSNAME = "PacMan";

namespace {

const TimeValue SOON(0, 20);
const std::string RULE(89, '-');
const std::string RETRIEVAL_FAILED = "Retrieval or compilation of script failed!";
const std::string EXECUTION_FAILED = "Script failed execution!";
const std::string NOT_A_STRING = "Script executed okay, but returned crap?";
const std::string NO_ENGINE = "JavaScript engine could not be started";

} // namespace

// One question: waits in the PacMan until it can be evaluated or answered, then runs from its
// own timer.
class PacMan::ProxyQuery : public TimeoutListener {
public:
    ProxyQuery(PacMan& owner, std::string url, std::string host, ProxyCallBack* callback)
        : url(std::move(url)),
          host(std::move(host)),
          callback(callback),
          owner_(owner),
          timer_(nullptr, this)
    {
    }

    // Puts the work on a later pass. The name only labels the timer with the place that started
    // it.
    void schedule(const char* name)
    {
        timer_.setTimerName(name);
        timer_.start(SOON, Timer::ONCE, nullptr);
    }
    // Lets onInput and fetchFailed leave a timer that is already running alone.
    bool scheduled() const { return timer_.isActive(); }
    // Runs the owner's work, which may destroy this query and the owner.
    void onTimeout(const void*) override { owner_.run(*this); }

    const std::string url;
    const std::string host;
    ProxyCallBack* const callback;
    // Set when a failed fetch decides the answer before the query runs.
    std::optional<std::string> failure;

private:
    PacMan& owner_;
    Timer timer_;
};

PacMan::PacMan(std::string pacUrl) : PacMan(HttpUrl::parse(std::move(pacUrl))) {}

PacMan::PacMan(const HttpUrl& pacUrl)
    : firstGetter_(std::make_unique<HttpGetterEss>(pacUrl, this)),
      fallbackGetter_(std::make_unique<HttpGetterSimple>(pacUrl, this)),
      currentGetter_(firstGetter_.get()),
      engine_(std::make_unique<PacScriptEngine>(&TimerUtil::gettimeofday)),
      state_(FETCHING, stateName, {{FETCHING, COMPLETE}, {FETCHING, FAILED}, {COMPLETE, FETCHING}, {FAILED, FETCHING}},
             TGroup::TUNNEL, CLASSNAME)
{
    // The body runs after all members are initialised, so the state is already FETCHING when the
    // getter starts, and an outcome it reports is accepted.
    currentGetter_->get();
    initJs();
}

// Defined here because the header only forward-declares the getters, the engine and ProxyQuery,
// and their unique_ptrs need complete types to delete them.
PacMan::~PacMan() = default;

const char* PacMan::stateName(ScriptState s)
{
    // Indexed by the enum's value, so the order must follow ScriptState: COMPLETE is 1 and gives
    // names[1].
    static const char* const names[] = {"FETCHING", "COMPLETE", "FAILED"};
    return names[s];
}

// Both callers ignore the result. A heap that did not start shows up in execute, which asks
// started() and answers with NO_ENGINE.
bool PacMan::initJs()
{
    return engine_->start();
}

void PacMan::getProxyForUri(ProxyCallBack* callback, std::string url)
{
    getProxyForUri(callback, HttpUrl::parse(std::move(url)));
}

void PacMan::getProxyForUri(ProxyCallBack* callback, const HttpUrl& url)
{
    // The script sees the encoded form of the URL, and the answer names that same form.
    getProxyForUri(callback, url.encode(), url.getHost());
}

void PacMan::getProxyForUri(ProxyCallBack* callback, std::string url, std::string host)
{
    // Stored before the state is looked at, since queries_ owns the question in every state,
    // waiting or scheduled.
    queries_.push_back(std::make_unique<ProxyQuery>(*this, std::move(url), std::move(host), callback));
    ProxyQuery& query = *queries_.back();
    if (state_.is(FETCHING)) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "getProxyForUri",
                  "Storing request, resolving when script is available. " + query.url);
        return;
    }
    query.schedule("PacMan.getProxyForUri");
}

void PacMan::onInput(std::string, const char* data, unsigned long length, bool complete)
{
    // A getter ends its fetch once.
    if (!state_.is(FETCHING))
        return;
    // The body may come in several pieces; nothing is evaluated until the one marked complete has
    // been appended.
    script_.append(data, length);
    if (!complete)
        return;
    state_.moveTo(COMPLETE);
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "onInput", "Finally got all my PAC script! " + script_);
    for (const std::unique_ptr<ProxyQuery>& query : queries_) {
        // A question scheduled before the switch to the fallback may not have fired yet; its
        // running timer will find the new script, so it is not started again.
        if (!query->scheduled())
            query->schedule("PacMan.onInput");
    }
}

void PacMan::connectionRejected(int code, std::string text)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "connectionRejected",
              "My PAC script request was rejected with " + n2s(code) + "! " + text);
    fetchFailed(text);
}

void PacMan::connectionFailed(std::string reason)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "connectionFailed", "Trouble connecting for PAC script! " + reason);
    fetchFailed("Trouble connecting for PAC script! " + reason);
}

// Waiting questions get the getter's failure, each from its own pass: the client may delete
// this PacMan in any answer.
void PacMan::fetchFailed(const std::string& answer)
{
    // Only the first end of a fetch counts. A failure reported after COMPLETE or FAILED changes
    // nothing.
    if (!state_.is(FETCHING))
        return;
    state_.moveTo(FAILED);
    for (const std::unique_ptr<ProxyQuery>& query : queries_) {
        // A question whose timer is already running gets no failure text. It finds the state
        // FAILED in run and is dealt with there, as is a question asked after the failure.
        if (query->scheduled())
            continue;
        query->failure = answer;
        query->schedule("PacMan.fetchFailed");
    }
}

void PacMan::run(ProxyQuery& query)
{
    // Looked at before the state, because another question may have switched to the fallback
    // since. This one still gets the failure it was given instead of waiting for the second fetch.
    if (query.failure) {
        answerFailure(query, *query.failure);
        return;
    }
    // The script is being fetched again: the question is asked once it is there.
    if (state_.is(FETCHING))
        return;
    VDC_TRACE(TGroup::TUNNEL, TLevel::MAIN, "execute", "Executing script");
    if (state_.is(FAILED)) {
        failedRetrievingProxies(query, RETRIEVAL_FAILED);
        return;
    }
    execute(query);
}

// Evaluates the script for one question. Each branch that answers returns straight afterwards,
// because the callback may have deleted this PacMan and the query is gone.
void PacMan::execute(ProxyQuery& query)
{
    if (!engine_->started()) {
        answerFailure(query, NO_ENGINE);
        return;
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onTimeout", "Going to query for " + query.url);
    // The whole script is run again for every question, with the call as its last statement, so
    // that the completion value of the program is what FindProxyForURL returned.
    const std::string text = script_ + PacScriptEngine::findProxyCall(query.url, query.host);
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onTimeout", "Running the script...");
    const PacScriptEngine::Result result = engine_->evaluate(text, query.url);
    switch (result.outcome) {
    case PacScriptEngine::Outcome::FAILED:
        VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "getProxyForUri", EXECUTION_FAILED);
        failedRetrievingProxies(query, EXECUTION_FAILED);
        return;
    case PacScriptEngine::Outcome::NOT_STRING:
        VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "getProxyForUri", NOT_A_STRING);
        failedRetrievingProxies(query, NOT_A_STRING);
        return;
    case PacScriptEngine::Outcome::STRING:
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "getProxyForUri", "Script executed okay, returned " + result.text);
        answer(query, ProxyInfo::parsePacEntries(result.text, query.url));
        return;
    case PacScriptEngine::Outcome::STOPPED:
        // Neither the script's fault nor an answer: the question waits, and goes with the PacMan
        // when the stopping engine deletes it.
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "getProxyForUri", "Script stopped, the engine is stopping");
        return;
    }
}

// Switches to the fallback getter while there is one and keeps the question for the new script;
// answers it otherwise.
void PacMan::failedRetrievingProxies(ProxyQuery& query, const std::string& reason)
{
    // A non-null firstGetter_ doubles as the mark that the switch is still to come. It is read
    // before switchToFallback clears it.
    const bool switching = firstGetter_ != nullptr;
    VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "failedRetrievingProxies",
              "\n" + RULE + "\n Failed to retrieve proxy, " + reason +
                  (switching ? " will now try Simple Getter" : " no more getters to try") + "\n" + RULE);
    if (switching) {
        // The question stays in queries_ with no answer, and onInput or fetchFailed schedules it
        // again when the second fetch ends.
        switchToFallback();
        return;
    }
    answerFailure(query, reason);
}

void PacMan::switchToFallback()
{
    // The old text has to go first, since onInput appends to script_.
    script_.clear();
    // Must come before get(), because onInput and fetchFailed ignore whatever arrives outside
    // FETCHING.
    state_.moveTo(FETCHING);
    // The first getter can be destroyed here because this runs from a question's timer, not from
    // one of the getter's own calls.
    firstGetter_.reset();
    currentGetter_ = fallbackGetter_.get();
    currentGetter_->get();
    initJs();
}

// Hands over ownership of the question, found by its address. The caller's local pointer then
// keeps it alive during the callback, even if the PacMan and its list are deleted there.
std::unique_ptr<PacMan::ProxyQuery> PacMan::takeOut(ProxyQuery& query)
{
    for (auto it = queries_.begin(); it != queries_.end(); ++it) {
        if (it->get() == &query) {
            std::unique_ptr<ProxyQuery> taken = std::move(*it);
            queries_.erase(it);
            return taken;
        }
    }
    return nullptr;
}

void PacMan::answer(ProxyQuery& query, const std::list<ProxyInfo>& proxies)
{
    const std::unique_ptr<ProxyQuery> done = takeOut(query);
    // Uses only the local pointer and the arguments, no member, as this object may not exist when
    // the callback returns.
    done->callback->gotProxiesForUrl(done->url, proxies);
}

void PacMan::answerFailure(ProxyQuery& query, const std::string& reason)
{
    const std::unique_ptr<ProxyQuery> done = takeOut(query);
    done->callback->failedRetrievingProxies(done->url, reason);
}
