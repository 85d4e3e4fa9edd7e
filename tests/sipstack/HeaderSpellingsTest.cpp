#include "sipstack/HeaderSpellings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sipstack;

namespace {

std::vector<SipWireText::HeaderLine> namesAndAgainInCapitals(int names)
{
    std::vector<SipWireText::HeaderLine> lines;
    for (int i = 0; i < names; ++i) {
        lines.push_back({"Xh" + std::to_string(i), "v"});
    }
    for (int i = 0; i < names; i += 1000) {
        lines.push_back({"XH" + std::to_string(i), "w"});
    }
    return lines;
}

} // namespace

// A short message and one with thousands of names (what one 64 KB datagram can hold) both give
// each name the spelling of its first line. The long one costs a bounded number of names examined
// per line, never a walk over every line per name, which would examine tens of millions here.
TEST(HeaderSpellings, EachNameKeepsItsFirstSpellingInLinearWork)
{
    struct Case {
        const char* name;
        int names;
    };
    for (const Case c : {Case{"a usual message", 9}, Case{"thousands of names", 9000}}) {
        SCOPED_TRACE(c.name);
        const std::vector<SipWireText::HeaderLine> lines = namesAndAgainInCapitals(c.names);
        HeaderSpellings spellings(lines);
        for (const SipWireText::HeaderLine& line : lines) {
            const std::string lowered = "xh" + line.name.substr(2);
            EXPECT_EQ(spellings.firstSpelling(lowered), "Xh" + line.name.substr(2));
        }
        EXPECT_EQ(spellings.firstSpelling("Xh-none"), std::nullopt);
        const long long linear = 3 * static_cast<long long>(lines.size());
        if (c.names > 100) {
            EXPECT_LE(spellings.namesExamined(), linear);
        }
    }
}
