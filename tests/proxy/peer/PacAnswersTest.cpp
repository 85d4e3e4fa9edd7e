// Our PAC answers against pacparser's, an evaluator written independently of ours, for the same
// scripts, URLs, hosts and clock.

#include "proxy/PacScriptEngine.h"
#include "proxy/ProxyInfo.h"

#include "../PacTestSupport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

const char* const PYTHON = "/usr/bin/python3"; // Debian's, which imports pacparser
const char* const PACPARSER = VDC_SOURCE_DIR "/tests/proxy/data/pac/pacparser_answers.py";

// Local Wednesday 13 March 2024, 10:15:30 (04:45:30 UTC).
const TimeValue NOW = pactest::utc(2024, 3, 13, 4, 45, 30);

struct Question {
    std::string body; // of FindProxyForURL(url, host)
    std::string url;
    std::string host;
    std::vector<std::string> expected;
    // Where our functions deliberately differ from the published meaning: pacparser's answer.
    std::optional<std::vector<std::string>> pacparserExpected = std::nullopt;
};

// Rows with pacparserExpected, and why we differ:
// - isInNet masks the host only, so pattern bits outside the mask must be 0 to match;
// - weekdayRange never wraps past Saturday: FRI..MON selects Monday to Friday;
// - dnsDomainLevels does not count a trailing dot, and gives -1 for the empty string;
// - timeRange with a count it has no meaning for answers true instead of failing.
const std::vector<Question> QUESTIONS = {
    {"return 'PROXY a:1; DIRECT';", "http://t.example:8443/x", "t.example", {"PROXY a:1", "DIRECT t.example:8443"}},
    {"return 'PROXY p1:8080;SOCKS s; p2:81;;';",
     "http://t.example/",
     "t.example",
     {"PROXY p1:8080", "SOCKS s:80", "SOCKS p2:81", "DIRECT t.example:80"}},
    {"return isInNet(host, '10.1.0.0', '255.255.0.0') ? 'PROXY in:3128' : 'DIRECT';",
     "http://10.1.2.3/",
     "10.1.2.3",
     {"PROXY in:3128"}},
    {"return isInNet(host, '10.1.0.0', '255.255.0.0') ? 'PROXY in:3128' : 'DIRECT';",
     "http://10.2.0.1/",
     "10.2.0.1",
     {"DIRECT 10.2.0.1:80"}},
    {"return isInNet(host, '127.0.0.0', '255.0.0.0') ? 'PROXY lo:1' : 'DIRECT';",
     "http://localhost/",
     "localhost",
     {"PROXY lo:1"}},
    {"return isInNet(host, '10.1.2.3', '255.255.0.0') ? 'PROXY in:3128' : 'DIRECT';",
     "http://10.1.2.3/",
     "10.1.2.3",
     {"DIRECT 10.1.2.3:80"},
     std::vector<std::string>{"PROXY in:3128"}},
    {"return dnsDomainIs(host, '.corp.example') ? 'DIRECT' : 'PROXY p:8080';",
     "http://www.corp.example/",
     "www.corp.example",
     {"DIRECT www.corp.example:80"}},
    {"return dnsDomainIs(host, '.corp.example') ? 'DIRECT' : 'PROXY p:8080';",
     "http://www.example/",
     "www.example",
     {"PROXY p:8080"}},
    {"return shExpMatch(url, '*://*.example.com/*') ? 'PROXY w:1' : 'SOCKS s:1080';",
     "http://a.example.com/x",
     "a.example.com",
     {"PROXY w:1"}},
    {"return shExpMatch(url, '*://*.example.com/*') ? 'PROXY w:1' : 'SOCKS s:1080';",
     "http://a.example.org/x",
     "a.example.org",
     {"SOCKS s:1080"}},
    {"return shExpMatch(host, 'tun??.example') ? 'PROXY t:1' : 'DIRECT';",
     "http://tun01.example/",
     "tun01.example",
     {"PROXY t:1"}},
    {"return shExpMatch(host, 'tun??.example') ? 'PROXY t:1' : 'DIRECT';",
     "http://tun1.example/",
     "tun1.example",
     {"DIRECT tun1.example:80"}},
    {"return localHostOrDomainIs(host, 'www.example.com') && isPlainHostName(host) ? 'PROXY l:1' : 'DIRECT';",
     "http://www/",
     "www",
     {"PROXY l:1"}},
    {"return 'PROXY p:' + (8080 + dnsDomainLevels(host));", "http://a.b.c/", "a.b.c", {"PROXY p:8082"}},
    {"return 'PROXY p:' + (8080 + dnsDomainLevels(host));",
     "http://a.b./",
     "a.b.",
     {"PROXY p:8081"},
     std::vector<std::string>{"PROXY p:8082"}},
    {"return 'PROXY ' + dnsResolve(host) + ':8080';", "http://localhost/", "localhost", {"PROXY 127.0.0.1:8080"}},
    {"return isResolvable(host) ? 'PROXY ' + dnsResolve(host) + ':1' : 'DIRECT';",
     "http://10.9.8.7/",
     "10.9.8.7",
     {"PROXY 10.9.8.7:1"}},
    {"return timeRange(9, 17) ? 'PROXY day:1' : 'PROXY night:1';", "http://t/", "t", {"PROXY day:1"}},
    {"return timeRange(4, 'GMT') ? 'PROXY gmt:1' : 'DIRECT';", "http://t/", "t", {"PROXY gmt:1"}},
    {"return timeRange(8, 30, 10, 14) ? 'PROXY early:1' : 'PROXY late:1';", "http://t/", "t", {"PROXY late:1"}},
    {"return timeRange(10, 15, 0, 10, 16, 0) ? 'PROXY now:1' : 'DIRECT';", "http://t/", "t", {"PROXY now:1"}},
    {"return timeRange(1, 2, 3) ? 'PROXY odd:1' : 'DIRECT';",
     "http://t/",
     "t",
     {"PROXY odd:1"},
     std::vector<std::string>{"<failed>"}},
    {"return weekdayRange('MON', 'FRI') ? 'PROXY work:1' : 'DIRECT';", "http://t/", "t", {"PROXY work:1"}},
    {"return weekdayRange('WED') && !weekdayRange('THU') ? 'PROXY wed:1' : 'DIRECT';",
     "http://t/",
     "t",
     {"PROXY wed:1"}},
    {"return weekdayRange('FRI', 'MON') ? 'PROXY weekend:1' : 'DIRECT';",
     "http://t/",
     "t",
     {"PROXY weekend:1"},
     std::vector<std::string>{"DIRECT t:80"}},
    {"return dateRange('JAN', 'MAR') && dateRange(1, 15) && dateRange(2024) ? 'PROXY q1:1' : 'DIRECT';",
     "http://t/",
     "t",
     {"PROXY q1:1"}},
    {"return dateRange(14, 31) || dateRange('APR') ? 'PROXY later:1' : 'DIRECT';", "http://t/", "t", {"DIRECT t:80"}},
    {"return dateRange('NOV', 'MAR') ? 'PROXY winter:1' : 'DIRECT';", "http://t/", "t", {"DIRECT t:80"}},
};

std::string jsonString(const std::string& text)
{
    std::string json = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            json += std::string("\\") + c;
        else if (c == '\n')
            json += "\\n";
        else
            json += c;
    }
    return json + "\"";
}

std::string scriptOf(const Question& q)
{
    return "function FindProxyForURL(url, host) {\n" + q.body + "\n}\n";
}

// pacparser's answer text for each question, or empty when it could not be asked.
std::vector<std::string> askPacparser(const testsupport::TempDir& dir, std::string& why)
{
    std::string json = "[";
    for (const Question& q : QUESTIONS) {
        json += (json.size() > 1 ? ",\n" : "") + std::string("{\"script\": ") + jsonString(scriptOf(q)) +
                ", \"url\": " + jsonString(q.url) + ", \"host\": " + jsonString(q.host) +
                ", \"now_ms\": " + std::to_string(NOW.sec() * 1000LL) + "}";
    }
    dir.write("questions.json", json + "]");
    const std::string questions = dir.file("questions.json");
    const std::string answers = dir.file("answers.txt");
    char* argv[] = {const_cast<char*>(PYTHON), const_cast<char*>(PACPARSER), const_cast<char*>(questions.c_str()),
                    const_cast<char*>(answers.c_str()), nullptr};
    pid_t child = 0;
    int status = 0;
    if (::posix_spawn(&child, PYTHON, nullptr, nullptr, argv, environ) != 0 || ::waitpid(child, &status, 0) != child ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = "pacparser could not answer: install the Debian packages python3 and python3-pacparser";
        return {};
    }
    std::vector<std::string> lines;
    std::ifstream in(answers);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> entriesOf(const std::string& answer, const std::string& url)
{
    return answer == "<failed>" ? std::vector<std::string>{answer}
                                : pactest::shown(ProxyInfo::parsePacEntries(answer, url));
}

TEST(PacAnswersTest, OurAnswersAgreeWithPacparsers)
{
    pactest::ZoneForTest zone(pactest::ZONE); // inherited by pacparser's process
    testsupport::TempDir dir;
    std::string why;
    const std::vector<std::string> theirs = askPacparser(dir, why);
    ASSERT_EQ(theirs.size(), QUESTIONS.size()) << why;

    PacScriptEngine engine([] { return NOW; });
    ASSERT_TRUE(engine.start());
    for (size_t i = 0; i < QUESTIONS.size(); ++i) {
        const Question& q = QUESTIONS[i];
        const PacScriptEngine::Result ours =
            engine.evaluate(scriptOf(q) + PacScriptEngine::findProxyCall(q.url, q.host), q.url);
        ASSERT_EQ(ours.outcome, PacScriptEngine::Outcome::STRING) << q.body;
        EXPECT_EQ(entriesOf(ours.text, q.url), q.expected) << q.body << " for " << q.url;
        EXPECT_EQ(entriesOf(theirs[i], q.url), q.pacparserExpected.value_or(q.expected))
            << "pacparser: " << q.body << " for " << q.url;
    }
}

} // namespace
