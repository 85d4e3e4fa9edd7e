// The RFC 4475 torture messages, read from tests/sipstack/data/sip-torture (or the sip-torture
// folder of $VDC_TESTDATA). Missing data fails every test that reads it.

#include "sipstack/BaseException.h"
#include "sipstack/ParseError.h"
#include "sipstack/SipMessage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>

using namespace sipstack;

namespace {

// A variable that is set but empty counts as unset, so the data then comes from the source tree.
// VDC_SOURCE_DIR is joined to the path by literal concatenation, so the build must define it as a
// quoted string. With VDC_TESTDATA=/data the result is /data/sip-torture.
std::filesystem::path tortureFolder()
{
    const char* fromEnvironment = std::getenv("VDC_TESTDATA");
    const std::filesystem::path testdata = fromEnvironment && *fromEnvironment
                                               ? std::filesystem::path(fromEnvironment)
                                               : std::filesystem::path(VDC_SOURCE_DIR "/tests/sipstack/data");
    return testdata / "sip-torture";
}

// nullopt means the file could not be opened; an empty file gives an empty string instead, so the
// caller can tell the two apart.
std::optional<std::string> readFile(const std::filesystem::path& path)
{
    // Binary mode keeps every CRLF and NUL byte as stored. A text-mode stream may translate line
    // ends on some platforms, and the parser would then see another message.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    // Copying the whole buffer keeps NUL bytes. For an empty file this sets the fail bit on the
    // output stream, but str() still returns "", so no check is needed here.
    text << in.rdbuf();
    return text.str();
}

// One row of the index. The file name does double duty: it is the path below the torture folder
// and the key looked up in the refused sets and the check maps. The kind decides which test takes
// the row; the section only labels failures.
struct TortureCase {
    std::string file;
    std::string section;
    std::string kind;
};

// Reads the index anew on each call. An index that cannot be opened gives an empty list and no
// error, so callers must notice that themselves: one test compares the count, and checkMessages
// keeps a list of names it has yet to meet.
std::vector<TortureCase> tortureIndex()
{
    std::vector<TortureCase> cases;
    std::ifstream index(tortureFolder() / "INDEX.tsv");
    std::string line;
    while (std::getline(index, line)) {
        std::istringstream fields(line);
        TortureCase entry;
        // The first two fields end at a tab and the third takes the rest of the line. A row with
        // fewer fields, or with nothing after the second tab, is skipped, so a stored kind is
        // never empty. A carriage return before the line end would stay in the kind, and "valid\r"
        // does not equal "valid".
        if (std::getline(fields, entry.file, '\t') && std::getline(fields, entry.section, '\t') &&
            std::getline(fields, entry.kind)) {
            cases.push_back(entry);
        }
    }
    return cases;
}

using Check = std::function<void(const SipMessage&, const std::string& raw)>;

// The key fields of every valid message, as RFC 4475 describes them.
const std::map<std::string, Check>& validChecks()
{
    // Built once on the first call and kept until the program ends, so the returned reference and
    // iterators into it stay usable. In the test of the valid messages each check runs twice, on
    // the message as read and on its printed and reparsed copy, so an expectation here must hold
    // for both.
    static const std::map<std::string, Check> checks{
        {"wsinv.sip",
         [](const SipMessage& m, const std::string&) {
             EXPECT_EQ(m.method(), INVITE);
             // A failed ASSERT leaves only this lambda; checkMessage then still goes on to the
             // further checks.
             ASSERT_EQ(m.vias().size(), 3u);
             EXPECT_EQ(m.topVia().branch(), "390skdjuw");
             EXPECT_EQ(m.maxForwards(), 68);
             EXPECT_EQ(m.callId(), "wsinv.ndaksdj@192.0.2.1");
             EXPECT_EQ(m.cseqSequence(), 9u);
             EXPECT_EQ(m.to().param("tag"), "1918181833n");
             EXPECT_EQ(m.from().param("tag"), "98asjd8");
             EXPECT_EQ(m.contacts().at(0).param("q"), "0.33");
             // This value spans a folded header line. Its first 16 characters are compared and the
             // continuation is searched for separately, so the whitespace left by the fold does
             // not matter. The two spellings of the name also show that the lookup ignores case.
             EXPECT_EQ(m.headerValue("newfangledheader").substr(0, 16), "newfangled value");
             EXPECT_NE(m.headerValue("NewFangledHeader").find("continued newfangled value"), std::string::npos);
             EXPECT_EQ(m.headerValue("UnknownHeaderWithUnusualValue"), ";;,,;;,;");
             ASSERT_NE(m.getSdp(), nullptr);
             EXPECT_EQ(m.getSdp()->media().size(), 2u);
         }},
        {"intmeth.sip",
         [](const SipMessage& m, const std::string&) {
             const std::string method = "!interesting-Method0123456789_*+`.%indeed'~";
             // A method outside the known set is reported as UNKNOWN, and its exact text is
             // available only through methodName().
             EXPECT_EQ(m.method(), UNKNOWN);
             EXPECT_EQ(m.methodName(), method);
             EXPECT_EQ(m.cseqMethodName(), method);
             EXPECT_EQ(m.requestUri().user(), "1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*");
             EXPECT_EQ(m.requestUri().password(), "&it+has=1,weird!*pas$wo~d_too.(doesn't-it)");
             EXPECT_EQ(m.requestUri().host(), "example.com");
             EXPECT_EQ(m.to().uri().user(), m.requestUri().user());
             EXPECT_EQ(m.callId(), "intmeth.word%ZK-!.*_+'@word`~)(><:\\/\"][?}{");
             EXPECT_EQ(m.topVia().branch(), "z9hG4bK-.!%66*_+`'~");
             EXPECT_EQ(m.maxForwards(), 255);
             EXPECT_EQ(m.from().param("tag"), "_token~1'+`*%!-.");
             EXPECT_EQ(m.headerValue("extensionHeader-!.%*+_`'~"), "\xEF\xBB\xBF\xE5\xA4\xA7\xE5\x81\x9C\xE9\x9B\xBB");
             // The escaped NUL of the To display name is kept.
             EXPECT_NE(m.to().toString().find(std::string("NUL:\\\0 DEL", 10)), std::string::npos);
         }},
        {"esc01.sip",
         [](const SipMessage& m, const std::string&) {
             // The user part is expected unescaped, so it may itself hold an "@"; the host must
             // still be the one after the separating "@".
             EXPECT_EQ(m.requestUri().user(), "sips:user@example.com");
             EXPECT_EQ(m.requestUri().host(), "example.net");
             EXPECT_EQ(m.to().uri().user(), "user");
             EXPECT_EQ(m.from().uri().user(), "I have spaces");
             EXPECT_EQ(m.callId(), "esc01.239409asdfakjkn23onasd0-3234");
             EXPECT_EQ(m.contentType(), "application/sdp");
             const Uri contact = m.contacts().at(0).uri();
             EXPECT_EQ(contact.user(), "caller");
             EXPECT_TRUE(contact.hasParam("lr"));
             // Unescaping must not be applied to its own result: a further round would turn
             // "value%41" into "valueA".
             EXPECT_EQ(contact.param("name"), "value%41");
         }},
        {"escnull.sip",
         [](const SipMessage& m, const std::string&) {
             // The explicit length is needed because a string built from the bare literal would
             // stop at the NUL. Here it is 5 + 1 + 5 = 11 characters.
             EXPECT_EQ(m.to().uri().user(), std::string("null-\0-null", 11));
             EXPECT_EQ(m.from().uri().user(), std::string("null-\0-null", 11));
             const std::vector<NameAddr> contacts = m.contacts();
             ASSERT_EQ(contacts.size(), 2u);
             EXPECT_EQ(contacts[0].uri().user(), std::string("\0", 1));
             EXPECT_EQ(contacts[1].uri().user(), std::string("\0\0", 2));
             // One NUL against two: a comparison through C strings would see two empty users and
             // call these URIs equal.
             EXPECT_NE(contacts[0].uri(), contacts[1].uri());
             // Printing has to escape the NULs again, or the text could not be read back as the
             // same URI.
             EXPECT_NE(m.encode().find("<sip:%00%00@host5.example.com>"), std::string::npos);
         }},
        {"esc02.sip",
         [](const SipMessage& m, const std::string&) {
             // Escapes mean nothing in a method name. Unescaped, this one would read REGISTER, so
             // the test requires that it stays UNKNOWN with its text untouched.
             EXPECT_EQ(m.method(), UNKNOWN);
             EXPECT_EQ(m.methodName(), "RE%47IST%45R");
             EXPECT_EQ(m.cseqMethodName(), "RE%47IST%45R");
             EXPECT_EQ(m.topVia().branch(), "z9hG4bK209%fzsnel234");
             // Display names are not unescaped either. The seven characters are the two quotes,
             // "%Z" and "%45".
             EXPECT_EQ(m.from().toString().substr(0, 7), "\"%Z%45\"");
             const std::vector<NameAddr> contacts = m.contacts();
             ASSERT_EQ(contacts.size(), 2u);
             EXPECT_EQ(contacts[0].uri().user(), "alias1");
             EXPECT_EQ(contacts[1].uri().user(), "alias3");
             // An escaped header name is not Contact but an unknown header of its own, which is
             // why alias2 is absent from the two contacts above.
             EXPECT_EQ(m.headerValue("C%6Fntact"), "<sip:alias2@host2.example.com>");
         }},
        {"lwsdisp.sip",
         [](const SipMessage& m, const std::string&) {
             EXPECT_EQ(m.from().uri().user(), "caller");
             EXPECT_EQ(m.from().param("tag"), "323");
         }},
        {"longreq.sip",
         [](const SipMessage& m, const std::string&) {
             EXPECT_EQ(m.vias().size(), 34u);
             const Uri to = m.to().uri();
             EXPECT_EQ(to.port(), 6000);
             EXPECT_EQ(
                 to.param("longparamnamenamenamenamenamenamenamenamenamenamenamenamenamenamenamenamenamenamenamena"
                          "menamenamenamenamename"),
                 "shortvalue");
             EXPECT_TRUE(
                 to.hasParam("verylonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglonglon"
                             "glonglonglonglonglongParameterNameWithNoValue"));
             EXPECT_EQ(m.from().param("tag").size(), 155u);
             EXPECT_TRUE(
                 m.from().hasParam("unknownValuelessparamnameparamnameparamnameparamnameparamnameparamnameparamn"
                                   "ameparamnameparamnameparamname"));
             EXPECT_EQ(m.contentLength(), 150u);
         }},
        {"dblreq.sip",
         [](const SipMessage& m, const std::string&) {
             EXPECT_EQ(m.method(), REGISTER);
             // The body is bounded by Content-Length, so with a length of 0 whatever follows the
             // headers in the buffer must not turn up in body().
             EXPECT_EQ(m.contentLength(), 0u);
             EXPECT_TRUE(m.body().empty());
         }},
        {"semiuri.sip",
         [](const SipMessage& m, const std::string&) {
             const Uri target = m.requestUri();
             // Everything before the "@" is the user, semicolons included, so "par" must not be
             // taken for a URI parameter.
             EXPECT_EQ(target.user(), "user;par=u@example.net");
             EXPECT_EQ(target.host(), "example.com");
             EXPECT_FALSE(target.hasParam("par"));
             EXPECT_NE(m.headerValue("Accept").find("message/sipfrag"), std::string::npos);
         }},
        {"transports.sip",
         [](const SipMessage& m, const std::string&) {
             std::vector<std::string> transports;
             for (const Via& via : m.vias()) {
                 transports.push_back(via.transport());
             }
             EXPECT_EQ(transports, (std::vector<std::string>{"UDP", "SCTP", "TLS", "UNKNOWN", "TCP"}));
         }},
        {"mimebody01.sip",
         [](const SipMessage& m, const std::string& raw) {
             EXPECT_EQ(m.contentType(), "multipart/mixed");
             EXPECT_EQ(m.getSdp(), nullptr);
             // The expected body is cut from the file's bytes: 553 of them, starting after the
             // blank line that ends the headers (the separator is 4 bytes long). This is what the
             // raw argument is for, and it stays the original text even when the check runs on a
             // reparsed copy.
             const std::string body = raw.substr(raw.find("\r\n\r\n") + 4, 553);
             EXPECT_EQ(m.body(), body);
             const std::string encoded = m.encode();
             // The body comes last in a printed message, so the tail of the same length must match
             // it byte for byte.
             EXPECT_EQ(encoded.substr(encoded.size() - body.size()), body);
         }},
        {"unreason.sip",
         [](const SipMessage& m, const std::string&) {
             EXPECT_EQ(m.statusCode(), 200);
             EXPECT_EQ(m.reason(), "= 2**3 * 5**2 \xD0\xBD\xD0\xBE \xD1\x81\xD1\x82\xD0\xBE \xD0\xB4\xD0\xB5\xD0\xB2"
                                   "\xD1\x8F\xD0\xBD\xD0\xBE\xD1\x81\xD1\x82\xD0\xBE \xD0\xB4\xD0\xB5\xD0\xB2\xD1\x8F"
                                   "\xD1\x82\xD1\x8C - \xD0\xBF\xD1\x80\xD0\xBE\xD1\x81\xD1\x82\xD0\xBE\xD0\xB5");
             // The start line of a response carries a status and no method; the method of a
             // response is the one its CSeq names.
             EXPECT_EQ(m.method(), INVITE);
             ASSERT_NE(m.getSdp(), nullptr);
         }},
        {"noreason.sip",
         [](const SipMessage& m, const std::string&) {
             EXPECT_EQ(m.statusCode(), 100);
             EXPECT_EQ(m.reason(), "");
         }},
    };
    return checks;
}

// Invalid messages that oSIP reads: each must show what is broken.
const std::map<std::string, Check>& brokenChecks()
{
    static const std::map<std::string, Check> checks{
        {"scalar02.sip",
         [](const SipMessage& m, const std::string&) {
             // The message itself parses. The unusable numbers show only when an accessor is asked
             // for the value, so code that reads these fields must be ready for a ParseError even
             // after a successful make().
             EXPECT_THROW(m.cseqSequence(), ParseError);
             EXPECT_THROW(m.maxForwards(), ParseError);
             EXPECT_THROW(m.expires(), ParseError);
             EXPECT_THROW(m.contacts().at(0).expires(), ParseError);
         }},
        {"scalarlg.sip", [](const SipMessage& m, const std::string&) { EXPECT_THROW(m.cseqSequence(), ParseError); }},
        {"escruri.sip",
         [](const SipMessage& m, const std::string&) { EXPECT_TRUE(m.requestUri().hasEmbeddedHeaders()); }},
        {"baddate.sip", [](const SipMessage& m,
                           const std::string&) { EXPECT_EQ(m.headerValue("Date"), "Fri, 01 Jan 2010 16:00:00 EST"); }},
        {"regbadct.sip",
         [](const SipMessage& m, const std::string&) { EXPECT_TRUE(m.contacts().at(0).uri().hasEmbeddedHeaders()); }},
        {"mismatch01.sip",
         [](const SipMessage& m, const std::string&) {
             // The start line and CSeq disagree, and parsing neither refuses nor reconciles them.
             // Both values stay readable, so comparing them is left to the caller.
             EXPECT_EQ(m.method(), OPTIONS);
             EXPECT_EQ(m.cseqMethod(), INVITE);
         }},
        {"mismatch02.sip",
         [](const SipMessage& m, const std::string&) {
             EXPECT_EQ(m.methodName(), "NEWMETHOD");
             EXPECT_EQ(m.cseqMethod(), INVITE);
         }},
    };
    return checks;
}

// What the other sections show of the messages oSIP reads.
const std::map<std::string, Check>& otherChecks()
{
    static const std::map<std::string, Check> checks{
        {"badbranch.sip",
         [](const SipMessage& m, const std::string&) {
             // The branch consists of the RFC 3261 prefix alone, with nothing unique after it. It
             // is still taken as the transaction id unchanged; contrast inv2543.sip below, which
             // has no branch.
             EXPECT_EQ(m.topVia().branch(), "z9hG4bK");
             EXPECT_EQ(m.getTransactionId(), "z9hG4bK");
         }},
        {"insuf.sip",
         [](const SipMessage& m, const std::string&) {
             // Required headers may be absent from a parsed message. The has...() methods answer
             // without throwing, whereas from() throws when there is no From header.
             EXPECT_FALSE(m.hasFrom());
             EXPECT_FALSE(m.hasTo());
             EXPECT_FALSE(m.hasCallId());
             EXPECT_FALSE(m.hasMaxForwards());
             EXPECT_THROW(m.from(), BaseException);
         }},
        {"unkscm.sip",
         [](const SipMessage& m, const std::string&) { EXPECT_EQ(m.requestUri().scheme(), "nobodyKnowsThisScheme"); }},
        {"unksm2.sip",
         [](const SipMessage& m, const std::string&) {
             EXPECT_EQ(m.to().uri().scheme(), "isbn");
             EXPECT_EQ(m.contacts().at(0).uri().scheme(), "name");
         }},
        {"bext01.sip",
         [](const SipMessage& m, const std::string&) {
             EXPECT_EQ(m.tokens(TokenHeader::Require),
                       (std::vector<std::string>{"nothingSupportsThis", "nothingSupportsThisEither"}));
             EXPECT_EQ(m.tokens(TokenHeader::ProxyRequire),
                       (std::vector<std::string>{"noProxiesSupportThis", "norDoAnyProxiesSupportThis"}));
         }},
        {"invut.sip",
         [](const SipMessage& m, const std::string&) {
             EXPECT_EQ(m.contentType(), "application/unknownformat");
             EXPECT_EQ(m.getSdp(), nullptr);
             EXPECT_EQ(m.contentLength(), 40u);
         }},
        {"regaut01.sip",
         [](const SipMessage& m, const std::string&) {
             EXPECT_EQ(m.headerValue("Authorization"), "NoOneKnowsThisScheme opaque-data=here");
         }},
        {"bcast.sip",
         [](const SipMessage& m, const std::string&) { EXPECT_EQ(m.vias().at(1).sentHost(), "255.255.255.255"); }},
        {"zeromf.sip", [](const SipMessage& m, const std::string&) { EXPECT_EQ(m.maxForwards(), 0); }},
        {"cparam01.sip",
         [](const SipMessage& m, const std::string&) {
             // In a Contact without angle brackets, parameters belong to the header and not to the
             // URI. The next case is the counterpart: inside the brackets they belong to the URI.
             const NameAddr contact = m.contacts().at(0);
             EXPECT_TRUE(contact.hasParam("unknownparam"));
             EXPECT_FALSE(contact.uri().hasParam("unknownparam"));
         }},
        {"cparam02.sip",
         [](const SipMessage& m, const std::string&) {
             const NameAddr contact = m.contacts().at(0);
             EXPECT_FALSE(contact.hasParam("unknownparam"));
             EXPECT_TRUE(contact.uri().hasParam("unknownparam"));
         }},
        {"regescrt.sip",
         [](const SipMessage& m, const std::string&) { EXPECT_TRUE(m.contacts().at(0).uri().hasEmbeddedHeaders()); }},
        {"sdp01.sip",
         [](const SipMessage& m, const std::string&) {
             EXPECT_EQ(m.headerValue("Accept"), "text/nobodyKnowsThis");
             EXPECT_NE(m.getSdp(), nullptr);
         }},
        {"inv2543.sip",
         [](const SipMessage& m, const std::string& raw) {
             EXPECT_FALSE(m.topVia().hasParam("branch"));
             EXPECT_FALSE(m.hasMaxForwards());
             // Without a branch the id must be derived from other parts of the message. It may not
             // start with the RFC 3261 prefix, which would make it look like a real branch, and
             // parsing the same text again must give the same id, or a retransmission would not
             // match its transaction.
             const std::string id = m.getTransactionId();
             EXPECT_FALSE(id.empty());
             EXPECT_NE(id.substr(0, 7), "z9hG4bK");
             EXPECT_EQ(SipMessage::make(raw)->getTransactionId(), id);
         }},
    };
    return checks;
}

// What a test asks of a message beyond its own check.
using MoreChecks = std::function<void(const SipMessage&, const std::string& raw, const Check& check)>;

// Handles one message in a function of its own, so that a failed ASSERT ends only this message and
// the loop in checkMessages continues with the next.
void checkMessage(const TortureCase& entry, const std::set<std::string>& refused,
                  const std::map<std::string, Check>& checks, const MoreChecks& more)
{
    const std::optional<std::string> read = readFile(tortureFolder() / entry.file);
    ASSERT_TRUE(read.has_value()) << "cannot read " << tortureFolder() / entry.file;
    const std::string& raw = *read;
    const std::unique_ptr<SipMessage> message = SipMessage::make(raw);
    // A refused message returns before the lookup below, so it needs no entry in the check map.
    if (refused.count(entry.file)) {
        EXPECT_EQ(message, nullptr);
        return;
    }
    ASSERT_NE(message, nullptr);
    const auto check = checks.find(entry.file);
    // A message that is neither refused nor has a check fails here, so a new row in the index also
    // needs an entry in one of the two.
    ASSERT_NE(check, checks.end()) << "no check for " << entry.file;
    check->second(*message, raw);
    // The message's own check is handed on so that the caller can apply it again to a reparsed
    // copy.
    more(*message, raw, check->second);
}

// The messages of the kind ("valid", "invalid", or empty for all others): a refused one must
// not parse; every other one parses and meets its check and the test's further checks. Every
// message named in refused or checks must be among them, so missing data cannot pass.
void checkMessages(const std::string& kind, const std::set<std::string>& refused,
                   const std::map<std::string, Check>& checks, const MoreChecks& more)
{
    // Starts with every expected name and loses each one as its row turns up. With an unreadable
    // index the loop below never runs and all names remain: for the invalid messages that is 12
    // refused plus 7 checked, 19 in all.
    std::set<std::string> unseen = refused;
    for (const auto& named : checks) {
        unseen.insert(named.first);
    }
    for (const TortureCase& entry : tortureIndex()) {
        // An empty kind selects by exclusion, so a row with a new or misspelt kind lands among the
        // other messages and fails there unless it is named.
        const bool wanted = kind.empty() ? entry.kind != "valid" && entry.kind != "invalid" : entry.kind == kind;
        if (wanted) {
            // The trace lasts until the end of this block, so failures inside the shared checks
            // also name the message and its section.
            SCOPED_TRACE(entry.file + " (" + entry.section + ")");
            unseen.erase(entry.file);
            checkMessage(entry, refused, checks, more);
        }
    }
    // Comparing with an empty set, and not just testing empty(), makes a failure print the names
    // that are left.
    EXPECT_EQ(unseen, std::set<std::string>{}) << "not in " << tortureFolder() / "INDEX.tsv";
}

} // namespace

TEST(SipTorture, DataFolderIsThere)
{
    ASSERT_TRUE(std::filesystem::is_regular_file(tortureFolder() / "INDEX.tsv"))
        << "the RFC 4475 torture messages are missing: expected " << tortureFolder() << "/INDEX.tsv";
    // The sum over the three tests: 13 valid messages, 19 invalid ones (12 refused, 7 checked) and
    // 17 others (3 refused, 14 checked). A message added to or removed from the index changes this
    // number too.
    EXPECT_EQ(tortureIndex().size(), 49u);
}

TEST(SipTorture, ValidMessagesParseWithTheirKeyFields)
{
    checkMessages("valid", {}, validChecks(),
                  [](const SipMessage& message, const std::string& raw, const Check& check) {
                      // What we print reads back the same.
                      const std::unique_ptr<SipMessage> again = SipMessage::make(message.encode());
                      ASSERT_NE(again, nullptr);
                      // The two printed forms are compared with each other and not with the file,
                      // because printing may lay out the same message differently, for example
                      // where a header was folded.
                      EXPECT_EQ(again->encode(), message.encode());
                      // Stable text alone could hide a field lost in the first printing, so the
                      // key fields are checked again on the copy.
                      check(*again, raw);
                  });
}

TEST(SipTorture, InvalidMessagesAreRefusedOrReadAsBroken)
{
    // These must make SipMessage::make() return null. A message belongs either here or in
    // brokenChecks(): if listed in both, its check would never run.
    const std::set<std::string> refused{"badinv01.sip", "clerr.sip",   "ncl.sip",      "quotbal.sip",
                                        "ltgtruri.sip", "lwsruri.sip", "lwsstart.sip", "trws.sip",
                                        "badaddr.sip",  "baddn.sip",   "badvers.sip",  "bigcode.sip"};
    checkMessages("invalid", refused, brokenChecks(), [](const SipMessage& message, const std::string&, const Check&) {
        // Even a message with broken fields must yield a summary without throwing. Printing and
        // reparsing is not asked of this group.
        EXPECT_FALSE(message.brief().empty());
    });
}

TEST(SipTorture, OtherMessagesParseOrAreRefusedAndReadBackUnchanged)
{
    // oSIP refuses repeated single-value headers and a scheme with "//"; RFC 4475 allows
    // refusing the first two with 400.
    const std::set<std::string> refused{"multi01.sip", "mcl01.sip", "novelsc.sip"};
    checkMessages("", refused, otherChecks(), [](const SipMessage& message, const std::string&, const Check&) {
        const std::unique_ptr<SipMessage> again = SipMessage::make(message.encode());
        ASSERT_NE(again, nullptr);
        // Only the printed text is compared here; unlike in the test of the valid messages, the
        // message's own check is not repeated on the copy.
        EXPECT_EQ(again->encode(), message.encode());
    });
}
