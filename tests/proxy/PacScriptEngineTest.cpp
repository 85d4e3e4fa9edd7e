// The JavaScript heap behind the PAC engine: outcomes, error reports, string literals, restart,
// and the time budget that stops a script that never ends.

#include "proxy/PacScriptEngine.h"

#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"
#include "thread/TimerUtil.h"
#include "util/Reactor.h"
#include "util/TimeoutListener.h"
#include "util/Timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

using EvalOutcome = PacScriptEngine::Outcome;
using Clock = std::chrono::steady_clock;

const auto BUDGET = PacScriptEngine::BUDGET;
// What a loaded machine (a sanitizer build beside parallel builds and tests) may add to the budget
// before the check notices; the runaways would otherwise run for hours.
const auto SLACK = std::chrono::milliseconds(3000);

class PacScriptEngineTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(engine_.start()); }

    PacScriptEngine::Result run(const std::string& source, const std::string& file = "q.pac")
    {
        return engine_.evaluate(source, file);
    }

    PacScriptEngine engine_{&TimerUtil::gettimeofday};
};

TEST_F(PacScriptEngineTest, TheCompletionValueDecidesTheOutcome)
{
    const struct {
        const char* source;
        EvalOutcome outcome;
        std::string text;
    } cases[] = {
        {"function F(u, h) { return 'PROXY a:1; DIRECT'; }\r\nF('x', 'y');\n", EvalOutcome::STRING,
         "PROXY a:1; DIRECT"},
        {"''", EvalOutcome::STRING, ""},
        {"'a\\u0000b'", EvalOutcome::STRING, std::string("a\0b", 3)},
        {"42", EvalOutcome::NOT_STRING, ""},
        {"null", EvalOutcome::NOT_STRING, ""},
        {"new String('boxed')", EvalOutcome::NOT_STRING, ""},
        {"var nothing;", EvalOutcome::NOT_STRING, ""},
        {"function F( {", EvalOutcome::FAILED, ""},
        {"throw 'up'", EvalOutcome::FAILED, ""},
        {"undefinedThing()", EvalOutcome::FAILED, ""},
    };
    for (const auto& c : cases) {
        const PacScriptEngine::Result result = run(c.source);
        EXPECT_EQ(result.outcome, c.outcome) << c.source;
        EXPECT_EQ(result.text, c.text) << c.source;
    }
}

TEST_F(PacScriptEngineTest, ErrorsAreReportedWithLineFileAndSourceLine)
{
    testsupport::TraceCapture trace("TUNNEL", "WARNING");
    EXPECT_EQ(run("var a = 1;\n  var b = undefinedThing + 1;\n'x'", "http://tunnel.example:443").outcome,
              EvalOutcome::FAILED);
    EXPECT_TRUE(trace.contains("JS Error: ReferenceError: identifier 'undefinedThing' undefined in line 2 of "
                               "http://tunnel.example:443: \n  var b = undefinedThing + 1;"))
        << ::testing::PrintToString(trace.lines());

    trace.clear();
    EXPECT_EQ(run("var a = 1;\nfunction F( {\n", "s.pac").outcome, EvalOutcome::FAILED);
    EXPECT_TRUE(trace.contains("JS Error: SyntaxError")) << ::testing::PrintToString(trace.lines());
    EXPECT_TRUE(trace.contains(" of s.pac: \n")) << ::testing::PrintToString(trace.lines());

    trace.clear();
    EXPECT_EQ(run("throw 'up'").outcome, EvalOutcome::FAILED);
    EXPECT_TRUE(trace.contains("JS Error: up in line 0 of <unknown>: \n")) << ::testing::PrintToString(trace.lines());
}

TEST_F(PacScriptEngineTest, StringLiteralsCarryAnyTextIntoTheScript)
{
    for (const std::string& text : {std::string("plain"), std::string("with \"quotes\" and \\back\\slashes\\"),
                                    std::string("line\nbreaks\r\nand\ttabs"), std::string("nul\0inside", 10),
                                    std::string("\xe2\x80\xa8separators\xe2\x80\xa9"), std::string("\"); throw 1; (\""),
                                    std::string("caf\xc3\xa9"), std::string()}) {
        const PacScriptEngine::Result result = run("var s = " + PacScriptEngine::stringLiteral(text) + ";\ns");
        EXPECT_EQ(result.outcome, EvalOutcome::STRING) << text;
        EXPECT_EQ(result.text, text);
    }
}

TEST_F(PacScriptEngineTest, ARestartDropsWhatEarlierScriptsDefined)
{
    run("var kept = 'kept';");
    EXPECT_EQ(run("kept").text, "kept");
    ASSERT_TRUE(engine_.start());
    EXPECT_EQ(run("typeof kept").text, "undefined");
    EXPECT_EQ(run("typeof dnsDomainIs").text, "function");
}

TEST(PacScriptEngineNotStarted, EvaluatesNothing)
{
    PacScriptEngine engine(&TimerUtil::gettimeofday);
    EXPECT_FALSE(engine.started());
    EXPECT_EQ(engine.evaluate("'x'", "q.pac").outcome, EvalOutcome::FAILED);
}

// Scripts that would run for ever, or far too long: each is stopped once the budget is used up,
// and the heap serves the next evaluation as usual.
TEST_F(PacScriptEngineTest, ARunawayScriptIsStoppedAfterTheBudget)
{
    const char* const runaways[] = {
        "while (true) {}",
        "try { while (true) {} } catch (e) {} 'DIRECT'",
        "for (;;) { try { while (true) {} } catch (e) {} }",
        // The report of the error would loop as well.
        "Error.prototype.toString = function() { for (;;) {} }; while (true) {}",
        // The match alone would take hours.
        "var s = 'a'; for (var i = 0; i < 20; i++) s += s; shExpMatch(s, '*' + s.substring(s.length / 2) + 'b')",
        "for (;;) dnsResolve('10.1.2.3')",
        // Built-in functions that run long inside one call.
        "/(a+)+b/.test('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa')",
        "var all = []; for (;;) all.push(new Array(100000).join('x'));",
        // Walks over a length without allocating anything.
        "Array.prototype.indexOf.call({length: 2147483647}, 1); 'x'",
        "new Array(100000000).join(''); 'x'",
        "Array.prototype.reverse.call({length: 2147483647}); 'x'",
    };
    for (const char* source : runaways) {
        testsupport::TraceCapture trace("TUNNEL", "WARNING");
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(run(source).outcome, EvalOutcome::FAILED) << source;
        const auto took = Clock::now() - start;
        EXPECT_GE(took, BUDGET) << source;
        EXPECT_LT(took, BUDGET + SLACK) << source;
        // The stop is blamed on the script, never on a source file of ours.
        EXPECT_FALSE(trace.contains(".cpp")) << source;
        EXPECT_EQ(run("'next'").text, "next") << source;
    }
}

// Lets evaluations run again however the test ends: the flag is process-wide.
struct InterruptedEvaluations {
    ~InterruptedEvaluations() { PacScriptEngine::allowEvaluations(); }
};

// A stop of the engine comes from another thread and must not wait for the budget: the script
// under way ends within tens of milliseconds, through the same checks as the budget, and is not
// reported as a script error.
TEST_F(PacScriptEngineTest, AnInterruptFromAnotherThreadEndsTheScriptAtOnce)
{
    const auto bound = std::chrono::milliseconds(200);
    const char* const runaways[] = {
        "while (true) {}",
        "try { while (true) {} } catch (e) {} 'DIRECT'",
        "var s = 'a'; for (var i = 0; i < 20; i++) s += s; shExpMatch(s, '*' + s.substring(s.length / 2) + 'b')",
        "/(a+)+b/.test('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa')",
        "for (;;) dnsResolve('10.1.2.3')",
    };
    for (const char* source : runaways) {
        InterruptedEvaluations reset;
        testsupport::TraceCapture trace("TUNNEL", "WARNING");
        Clock::time_point asked;
        // Whether it comes before or during the evaluation, the evaluation ends soon after it.
        std::thread stopper([&asked] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            asked = Clock::now();
            PacScriptEngine::interruptEvaluations();
        });
        const PacScriptEngine::Result result = run(source);
        const Clock::time_point ended = Clock::now();
        stopper.join();
        EXPECT_EQ(result.outcome, EvalOutcome::STOPPED) << source;
        EXPECT_LT(ended - asked, bound) << source;
        EXPECT_FALSE(trace.contains("JS Error")) << source;

        const Clock::time_point start = Clock::now();
        EXPECT_EQ(run("'later'").outcome, EvalOutcome::STOPPED) << "refused at once until allowed";
        EXPECT_LT(Clock::now() - start, bound);
        PacScriptEngine::allowEvaluations();
        EXPECT_EQ(run("'next'").text, "next") << source;
    }
}

TEST_F(PacScriptEngineTest, AScriptThatWantsTooMuchMemoryFailsAndTheHeapGoesOn)
{
    testsupport::TraceCapture trace("TUNNEL", "WARNING");
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(run("(function() {\n"
                  "  var s = 'x'; for (var i = 0; i < 17; i++) s += s;\n"
                  "  var all = []; for (;;) all.push(s + all.length);\n"
                  "})()")
                  .outcome,
              EvalOutcome::FAILED);
    const auto took = Clock::now() - start;
    EXPECT_LT(took, BUDGET + SLACK);
    // On a loaded machine the sanitizers can make filling the heap outlast the budget, which then
    // stops the script first.
    if (took < BUDGET) {
        EXPECT_TRUE(trace.contains("JS Error: Error: alloc failed")) << ::testing::PrintToString(trace.lines());
    }
    EXPECT_EQ(run("new Array(1000).join('y').length + ''").text, "999");
}

TEST_F(PacScriptEngineTest, TheTimeoutIsReported)
{
    testsupport::TraceCapture trace("TUNNEL", "WARNING");
    run("var x = 0;\nwhile (true) { x++; }\n");
    ASSERT_EQ(trace.lines().size(), 1u) << ::testing::PrintToString(trace.lines());
    EXPECT_EQ(trace.lines()[0].rfind("JS Error: RangeError: execution timeout in line ", 0), 0u) << trace.lines()[0];
    EXPECT_NE(trace.lines()[0].find(" of q.pac: \n"), std::string::npos) << trace.lines()[0];
}

class Callback : public TimeoutListener {
public:
    explicit Callback(std::function<void()> f) : f_(std::move(f)) {}
    void onTimeout(const void*) override { f_(); }

private:
    std::function<void()> f_;
};

TEST_F(PacScriptEngineTest, AReactorTimerIsHeldUpByAtMostTheBudget)
{
    Reactor reactor;
    Clock::time_point armed;
    Clock::time_point fired;
    Callback late([&fired] { fired = Clock::now(); });
    Callback runaway([this] { run("while (true) {}"); });
    Timer timer(&late, TimeValue(0, 100000), Timer::ONCE, nullptr, &reactor);
    armed = Clock::now();
    Timer evaluation(&runaway, TimeValue(0, 1000), Timer::ONCE, nullptr, &reactor);
    ASSERT_TRUE(testsupport::runUntil(
        reactor, [&fired] { return fired != Clock::time_point(); }, 10));
    EXPECT_GE(fired - armed, BUDGET);
    EXPECT_LT(fired - armed, std::chrono::milliseconds(100) + BUDGET + SLACK);
}

} // namespace
