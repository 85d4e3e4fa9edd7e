#include "proxy/ZlibInflater.h"

#include "proxy/HttpCompression.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using proxytest::compressed;
using proxytest::Wrapper;
using Format = ZlibInflater::Format;
using Result = ZlibInflater::Result;

const std::string PAC_TEXT = "function FindProxyForURL(url, host) { return \"PROXY p1:8080; DIRECT\"; }\n";

TEST(ZlibInflaterTest, InflatesEveryWrapperItsFormatAllows)
{
    const struct {
        const char* name;
        Format format;
        std::string body;
        Result result;
    } cases[] = {
        {"gzip", Format::GZIP, compressed(PAC_TEXT, Wrapper::GZIP), Result::DONE},
        {"deflate, zlib-wrapped", Format::DEFLATE, compressed(PAC_TEXT, Wrapper::ZLIB), Result::DONE},
        {"deflate, raw", Format::DEFLATE, compressed(PAC_TEXT, Wrapper::RAW), Result::DONE},
        {"gzip with bytes after its end", Format::GZIP, compressed(PAC_TEXT, Wrapper::GZIP) + "trailing", Result::DONE},
        {"gzip cut short", Format::GZIP, compressed(PAC_TEXT, Wrapper::GZIP).substr(0, 20), Result::TRUNCATED},
        {"gzip announced, deflate sent", Format::GZIP, compressed(PAC_TEXT, Wrapper::ZLIB), Result::CORRUPT},
        {"not compressed at all", Format::GZIP, PAC_TEXT, Result::CORRUPT},
        {"empty", Format::DEFLATE, "", Result::TRUNCATED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(ZlibInflater(c.format, 1024).inflate(c.body.data(), c.body.size(), out), c.result);
        if (c.result == Result::DONE) {
            EXPECT_EQ(out, PAC_TEXT);
        }
    }
}

TEST(ZlibInflaterTest, ABombStopsAtTheBoundQuickly)
{
    const std::string bomb = compressed(std::string(64u * 1024 * 1024, 'a'), Wrapper::GZIP);
    ASSERT_LT(bomb.size(), 128u * 1024);
    const std::size_t limit = 4 * 1024 * 1024;
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZlibInflater(Format::GZIP, limit).inflate(bomb.data(), bomb.size(), out), Result::TOO_LARGE);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
    EXPECT_LE(out.size(), limit + 64 * 1024) << "inflated far past the bound";

    const std::string exact(limit, 'b');
    const std::string body = compressed(exact, Wrapper::GZIP);
    EXPECT_EQ(ZlibInflater(Format::GZIP, limit).inflate(body.data(), body.size(), out), Result::DONE);
    EXPECT_EQ(out.size(), limit);
}

} // namespace
