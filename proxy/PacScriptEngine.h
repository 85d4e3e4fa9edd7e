#pragma once

#include "thread/TimeValue.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct duk_hthread;

// One JavaScript heap for PAC scripts: the standard library and the native PAC functions on its
// global object. A PAC script comes from the network, so every evaluation runs under a time
// budget and is stopped once it has used it up, and the heap's memory is capped. Engine thread
// only; evaluations are synchronous.
class PacScriptEngine {
public:
    // Calendar now for the date functions.
    using Clock = std::function<TimeValue()>;
    static constexpr std::chrono::milliseconds BUDGET{2000};
    // Allocations past it fail, and with them the evaluation that asks for them.
    static constexpr size_t HEAP_LIMIT = 64 * 1024 * 1024;

    // STOPPED: interrupted for a stop of the engine; the script's answer, if any, is not to be
    // trusted, and nothing is wrong with the script either.
    enum class Outcome { FAILED, NOT_STRING, STRING, STOPPED };
    struct Result {
        Outcome outcome;
        std::string text; // the string value, for STRING
    };

    explicit PacScriptEngine(Clock clock);
    ~PacScriptEngine();
    PacScriptEngine(const PacScriptEngine&) = delete;
    PacScriptEngine& operator=(const PacScriptEngine&) = delete;

    // Creates a fresh heap, dropping the one before and all the scripts defined there; false
    // (and logged) when it cannot.
    bool start();
    bool started() const { return heap_ != nullptr; }

    // Runs the source as a global program named fileName and answers its completion value.
    // Errors go to the log; FAILED also without a started heap.
    Result evaluate(const std::string& source, const std::string& fileName);

    // The text as a double-quoted JavaScript string literal.
    static std::string stringLiteral(const std::string& text);
    // What follows a PAC script to ask it for the proxies of url: a call of FindProxyForURL.
    static std::string findProxyCall(const std::string& url, const std::string& host);

    // Any thread: the evaluation under way ends at its next time-out check, and every later one
    // at once, until allowEvaluations. A stop of the engine must not wait for a script that
    // never ends, and the engine thread cannot be reached while it runs one.
    static void interruptEvaluations();
    // The engine thread, when the engine runs again.
    static void allowEvaluations();

    // For the native functions, on the heap's own thread while they run.
    static PacScriptEngine& of(duk_hthread* ctx);
    TimeValue now() const { return clock_(); }
    // True once the budget is used up or the evaluation is interrupted.
    bool overBudget() const;
    // Throws the error the time-out check throws once overBudget; a native function that may
    // take long calls it first.
    void stopIfOverBudget(duk_hthread* ctx) const;
    // Fails the running evaluation, even when the script catches what this throws.
    [[noreturn]] void fail(duk_hthread* ctx, const char* why);

private:
    struct HeapDeleter {
        void operator()(duk_hthread* heap) const;
    };

    static void* allocate(void* udata, size_t size);
    static void* reallocate(void* udata, void* block, size_t size);
    static void release(void* udata, void* block);
    static constexpr size_t LARGE_BLOCK = 16 * 1024;
    bool refusedAfterBudget(size_t size) const;

    Result outcomeOf(duk_hthread* ctx, int status, bool late, const std::string& source);
    void reportError(duk_hthread* ctx, const std::string& source);

    // The only state shared across threads: written by whoever stops the engine, read by the
    // time-out check on the engine thread.
    static std::atomic<bool> interrupted_;

    Clock clock_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool nativeFailed_ = false;
    size_t heapBytes_ = 0;
    std::unique_ptr<duk_hthread, HeapDeleter> heap_;
};
