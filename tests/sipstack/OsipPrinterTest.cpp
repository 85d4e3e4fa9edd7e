// The stack's own printers for Via, the name-addr headers, URIs, Call-ID and CSeq against oSIP's,
// which they stand in for: the same text, byte for byte, and a failure where oSIP's fails.

#include "sipstack/OsipPrinter.h"
#include "sipstack/OsipSupport.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

namespace {

using sipstack::OsipPrinter;

// Both print helpers return this on failure, so one string comparison covers the text as well as
// the question whether printing worked.
constexpr const char* printFailed = "(failed)";

// One kind of header as oSIP reads, frees and prints it, and the stack's printer for it.
template <class T>
struct HeaderKind {
    // Allocates the structure and stores it through the pointer; like the other oSIP calls here,
    // it returns 0 on success.
    int (*init)(T**);
    int (*parse)(T*, const char*);
    // Releases what init allocated, together with whatever parse hung on it.
    void (*free)(T*);
    // Allocates the text it returns, which the caller has to release with osip_free().
    int (*osipPrint)(const T*, char**);
    // Appends to the caller's string and reports failure by returning false.
    bool (*ownPrint)(std::string&, const T*);
};

// A null text counts as failure even when the call returned 0, so no std::string is built from a
// null pointer.
template <class T>
std::string printedByOsip(const HeaderKind<T>& kind, const T* value)
{
    char* text = nullptr;
    if (kind.osipPrint(value, &text) != 0 || text == nullptr) {
        return printFailed;
    }
    std::string printed(text);
    // The text comes from oSIP's allocator and has to go back there; the copy is made first.
    osip_free(text);
    return printed;
}

// On failure, whatever the printer had already appended is thrown away, as the result is then the
// failure mark.
template <class T>
std::string printedOwn(const HeaderKind<T>& kind, const T* value)
{
    std::string text;
    return kind.ownPrint(text, value) ? text : printFailed;
}

// Each text read by oSIP prints the same both ways; so does (as a failure) the empty structure
// when expected to fail, and a null one fails in the stack's printer.
template <class T>
void expectSamePrints(const HeaderKind<T>& kind, std::initializer_list<const char*> texts, bool emptyFails)
{
    // oSIP has to be set up before its parsers are used.
    sipstack::Osip::ready();
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // Each text gets a fresh structure, because parsing fills in the one it is given and would
        // mix two headers.
        T* raw = nullptr;
        ASSERT_EQ(kind.init(&raw), 0);
        // Takes ownership before the parse, so that a failing ASSERT, which returns from here,
        // still frees the structure.
        const std::unique_ptr<T, void (*)(T*)> owned(raw, kind.free);
        ASSERT_EQ(kind.parse(raw, text), 0);
        EXPECT_EQ(printedOwn(kind, raw), printedByOsip(kind, raw));
    }
    T* empty = nullptr;
    ASSERT_EQ(kind.init(&empty), 0);
    const std::unique_ptr<T, void (*)(T*)> ownedEmpty(empty, kind.free);
    // With false, the freshly initialised structure is not compared at all; the Contact calls use
    // this.
    if (emptyFails) {
        EXPECT_EQ(printedOwn(kind, empty), printFailed);
        EXPECT_EQ(printedByOsip(kind, empty), printFailed);
    }
    // The type is spelled out because it cannot be deduced from nullptr. Only the stack's printer
    // is asked; oSIP's is not handed a null here.
    EXPECT_EQ(printedOwn<T>(kind, nullptr), printFailed);
}

TEST(OsipPrinter, PrintsViaAsOsipDoes)
{
    // The braces fill HeaderKind in field order: init, parse, free, oSIP's printer, the stack's
    // printer. The texts try what is easy to print differently: bracketed IPv6 hosts, a comment,
    // lower-case protocol names, a parameter with no value beside one with an empty value, and a
    // semicolon inside quotes.
    expectSamePrints<osip_via_t>(
        {osip_via_init, osip_via_parse, osip_via_free, osip_via_to_str, OsipPrinter::appendVia},
        {"SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-1;rport",
         "SIP/2.0/TCP host.example.com;branch=z9hG4bKx;received=10.1.2.3;rport=5061",
         "SIP/2.0/UDP [::1]:5060;branch=z9hG4bK-v6", "SIP/2.0/UDP [2001:db8::1];maddr=239.1.1.1;ttl=16",
         "SIP/2.0/UDP 10.0.0.1:5070 (a comment)",
         "sip/2.0/tls Host;Branch=A;x;y=", "SIP/2.0/UDP h;branch=\"quoted;value\""},
        true);
}

TEST(OsipPrinter, PrintsNameAddrsAndContactsAsOsipDoes)
{
    // A named list, so its array lives to the end of the test and can serve both header kinds.
    const std::initializer_list<const char*> nameAddrs{"\"Alice Smith\" <sip:alice@example.com>;tag=1928",
                                                       "Bob <sip:bob@[2001:db8::2]:5070;transport=tcp>;tag=a;lr",
                                                       "sip:carol@example.com;tag=xyz",
                                                       "<sip:%61lice@host;user=phone?Subject=hi%20there>",
                                                       "<sips:user:pa%40ss@host:5061;maddr=10.2.3.4>;expires=60;q=0.5",
                                                       "tel:+12345;tag=t",
                                                       "\"A \\\"q\\\" B\" <sip:a@b>;x"};
    expectSamePrints<osip_from_t>(
        {osip_from_init, osip_from_parse, osip_from_free, osip_from_to_str, OsipPrinter::appendNameAddr}, nameAddrs,
        true);
    // oSIP's contact calls work on the same structure as From, so the stack's two printers take
    // the same type.
    expectSamePrints<osip_from_t>(
        {osip_contact_init, osip_contact_parse, osip_contact_free, osip_contact_to_str, OsipPrinter::appendContact},
        nameAddrs, false);
    // The star stands alone, without a URI, and is a Contact value but not a From one, so it is
    // kept out of the shared list.
    expectSamePrints<osip_from_t>(
        {osip_contact_init, osip_contact_parse, osip_contact_free, osip_contact_to_str, OsipPrinter::appendContact},
        {"*"}, false);
}

TEST(OsipPrinter, PrintsUrisAsOsipDoes)
{
    // Escapes are the hard part: %61 is a plain letter and %3B a semicolon, and what is printed
    // escaped or bare has to match oSIP in the user, parameter and header parts alike. The tel and
    // http texts cover schemes that are not split up like a SIP URI.
    expectSamePrints<osip_uri_t>(
        {osip_uri_init, osip_uri_parse, osip_uri_free, osip_uri_to_str, OsipPrinter::appendUri},
        {"sip:alice@example.com", "sip:host",
         "sip:%61l%20ice:p%40ss@host:5060;transport=tcp;lr;maddr=10.1.2.3?Subject=hi%20there&Priority=urgent",
         "sips:[2001:db8::1]:5061", "tel:+1-555-1234;phone-context=example.com", "http://www.example.com/a?b=c",
         "sip:host;x-obr=a%20b;x-obp=c%3Bd;other=e%20f", "sip:user@host;par%3Dam=val%26ue", "sip:host?h1=&h2=v%3F",
         "SIP:User@Host;Lr;X-Obr=z;X-OBP"},
        true);
}

TEST(OsipPrinter, PrintsCallIdsAndCSeqsAsOsipDoes)
{
    // Covers a Call-ID with a host, one without, and one where a second @ leaves the split open to
    // doubt.
    expectSamePrints<osip_call_id_t>(
        {osip_call_id_init, osip_call_id_parse, osip_call_id_free, osip_call_id_to_str, OsipPrinter::appendCallId},
        {"a84b4c76e66710@pc33.example.com", "plain-id", "a@b@c"}, true);
    // An unknown method has to keep its spelling.
    expectSamePrints<osip_cseq_t>(
        {osip_cseq_init, osip_cseq_parse, osip_cseq_free, osip_cseq_to_str, OsipPrinter::appendCSeq},
        {"1 OPTIONS", "4711 INVITE", "2 unknown-Method"}, true);
}

} // namespace
