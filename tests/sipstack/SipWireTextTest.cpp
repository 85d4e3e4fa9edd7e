// The line comparison that lets SipMessage::make skip reading its print again: it may only say
// "same" when oSIP is bound to read both header sections into the same structures.

#include "sipstack/SipWireText.h"
#include "support/LineEnds.h"

#include <gtest/gtest.h>

using namespace sipstack;
using testsupport::crlf;

namespace {

const std::string received = crlf(R"(INVITE sip:bob@example.com SIP/2.0
Via: SIP/2.0/UDP a.example.com;branch=z9hG4bK1
Via: SIP/2.0/UDP b.example.com;branch=z9hG4bK2
Max-Forwards: 70
To: <sip:bob@example.com>
From: <sip:alice@example.com>;tag=1
X-Note: one
Content-Length: 12
)");

// The received section with one line replaced.
std::string with(std::string_view line, std::string_view replacement)
{
    std::string text = received;
    return text.replace(text.find(line), line.size(), replacement);
}

} // namespace

TEST(SipWireText, SameLinesByNameOnlyForTheVeryLinesGroupedByName)
{
    const std::string viasSwapped = with("Via: SIP/2.0/UDP a.example.com;branch=z9hG4bK1\r\n"
                                         "Via: SIP/2.0/UDP b.example.com;branch=z9hG4bK2\r\n",
                                         "Via: SIP/2.0/UDP b.example.com;branch=z9hG4bK2\r\n"
                                         "Via: SIP/2.0/UDP a.example.com;branch=z9hG4bK1\r\n");
    const struct {
        const char* what;
        std::string printed;
        bool same;
    } cases[] = {
        {"the same text", received, true},
        {"other names in another order",
         crlf("INVITE sip:bob@example.com SIP/2.0\n"
              "Via: SIP/2.0/UDP a.example.com;branch=z9hG4bK1\n"
              "Via: SIP/2.0/UDP b.example.com;branch=z9hG4bK2\n"
              "Max-Forwards: 70\n"
              "From: <sip:alice@example.com>;tag=1\n"
              "To: <sip:bob@example.com>\n"
              "X-Note: one\n"
              "Content-Length: 0\n"),
         true},
        {"Content-Length left out", with("Content-Length: 12\r\n", ""), true},
        {"lines of one name in another order", viasSwapped, false},
        {"a value changed", with("X-Note: one", "X-Note: One"), false},
        {"a name spelled otherwise", with("X-Note: one", "x-note: one"), false},
        {"a space more", with("X-Note: one", "X-Note:  one"), false},
        {"a line dropped", with("X-Note: one\r\n", ""), false},
        {"a line added", with("X-Note: one\r\n", "X-Note: one\r\nX-Note: two\r\n"), false},
        {"another start line", with("INVITE sip:bob@", "INVITE sip:carol@"), false},
        {"bare line feeds", with("To: <sip:bob@example.com>\r\n", "To: <sip:bob@example.com>\n"), false},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(SipWireText::sameLinesByName(received, row.printed), row.same) << row.what;
        EXPECT_EQ(SipWireText::sameLinesByName(row.printed, received), row.same) << row.what;
    }
}

TEST(SipWireText, SameLinesByNameRefusesLinesItCannotGroupAsOsipDoes)
{
    // Even a text compared with itself: a folded line, a compact name (oSIP files "v" with the
    // Vias) and a line without a colon.
    for (const std::string& text :
         {with("X-Note: one\r\n", "X-Note: one\r\n two\r\n"), with("Via: SIP/2.0/UDP a.", "v: SIP/2.0/UDP a."),
          with("X-Note: one", "X-Note one")}) {
        EXPECT_FALSE(SipWireText::sameLinesByName(text, text)) << text;
    }
}
