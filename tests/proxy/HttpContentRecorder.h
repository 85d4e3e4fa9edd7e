#pragma once

// What the getter tests share: a listener that records every report, and the getter kinds.

#include "proxy/HttpContentListener.h"
#include "proxy/HttpGetter.h"
#include "proxy/HttpGetterEss.h"
#include "proxy/HttpGetterSimple.h"
#include "proxy/HttpUrl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace proxytest {

// Records a getter's reports. An outcome is a failure, a rejection or a complete input; any
// report after the first outcome is counted as late.
class HttpContentRecorder : public HttpContentListener {
public:
    void connectionFailed(std::string reason) override
    {
        noteReport();
        failures.push_back(std::move(reason));
    }
    void connectionRejected(int code, std::string text) override
    {
        noteReport();
        rejections.emplace_back(code, std::move(text));
    }
    void onInput(std::string type, const char* data, unsigned long length, bool complete) override
    {
        noteReport();
        contentType = std::move(type);
        script.append(data, length);
        inputs.push_back(length);
        if (complete)
            ++completions;
    }

    int outcomes() const { return static_cast<int>(failures.size() + rejections.size()) + completions; }

    std::vector<std::string> failures;
    std::vector<std::pair<int, std::string>> rejections;
    std::string contentType;
    std::string script;
    std::vector<unsigned long> inputs;
    int completions = 0;
    int lateReports = 0;

private:
    void noteReport()
    {
        if (outcomes() > 0)
            ++lateReports;
    }
};

enum class GetterKind { ESS, SIMPLE };

inline const char* kindName(GetterKind kind)
{
    return kind == GetterKind::ESS ? "HttpGetterEss" : "HttpGetterSimple";
}

// The script delivered; or, when set, the failure reason or (with a code) the rejection text,
// where "{url}" stands for the fetched URL.
struct Outcome {
    std::string script;
    std::string failure;
    int rejectedCode;
};

inline Outcome delivers(std::string script)
{
    return {std::move(script), "", 0};
}

inline Outcome fails(std::string reason)
{
    return {"", std::move(reason), 0};
}

inline Outcome rejects(int code, std::string text)
{
    return {"", std::move(text), code};
}

inline void expectOutcome(const Outcome& c, const HttpContentRecorder& listener, const std::string& url)
{
    std::string expected = c.failure;
    const std::string::size_type at = expected.find("{url}");
    if (at != std::string::npos)
        expected.replace(at, 5, url);
    if (c.rejectedCode != 0) {
        ASSERT_EQ(listener.rejections.size(), 1u);
        EXPECT_EQ(listener.rejections[0].first, c.rejectedCode);
        EXPECT_EQ(listener.rejections[0].second, expected);
    } else if (!expected.empty()) {
        EXPECT_EQ(listener.failures, std::vector<std::string>{expected});
    } else {
        EXPECT_EQ(listener.completions, 1);
        EXPECT_TRUE(listener.script == c.script) << "script of " << listener.script.size() << " bytes";
    }
}

inline std::unique_ptr<HttpGetter> makeGetter(GetterKind kind, const HttpUrl& url, HttpContentListener* listener)
{
    if (kind == GetterKind::ESS)
        return std::make_unique<HttpGetterEss>(url, listener);
    return std::make_unique<HttpGetterSimple>(url, listener);
}

} // namespace proxytest
