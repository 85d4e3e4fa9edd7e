// The stack's own printers for Via and the name-addr headers against oSIP's, which they stand in
// for: the same text, byte for byte, and a failure where oSIP's fails.

#include "sipstack/OsipPrinter.h"
#include "sipstack/OsipSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using sipstack::OsipPrinter;

template <class T>
std::string osipText(int (*print)(const T*, char**), const T* value)
{
    char* text = nullptr;
    if (print(value, &text) != 0 || text == nullptr) {
        return "(failed)";
    }
    std::string printed(text);
    osip_free(text);
    return printed;
}

template <class T>
std::string ownText(bool (*append)(std::string&, const T*), const T* value)
{
    std::string text;
    return append(text, value) ? text : "(failed)";
}

TEST(OsipPrinter, PrintsViaAsOsipDoes)
{
    sipstack::Osip::ready();
    for (const char* text :
         {"SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-1;rport",
          "SIP/2.0/TCP host.example.com;branch=z9hG4bKx;received=10.1.2.3;rport=5061",
          "SIP/2.0/UDP [::1]:5060;branch=z9hG4bK-v6", "SIP/2.0/UDP [2001:db8::1];maddr=239.1.1.1;ttl=16",
          "SIP/2.0/UDP 10.0.0.1:5070 (a comment)",
          "sip/2.0/tls Host;Branch=A;x;y=", "SIP/2.0/UDP h;branch=\"quoted;value\""}) {
        SCOPED_TRACE(text);
        osip_via_t* raw = nullptr;
        ASSERT_EQ(osip_via_init(&raw), 0);
        const std::unique_ptr<osip_via_t, void (*)(osip_via_t*)> via(raw, osip_via_free);
        ASSERT_EQ(osip_via_parse(raw, text), 0);
        EXPECT_EQ(ownText(OsipPrinter::appendVia, raw), osipText(osip_via_to_str, raw));
    }
    osip_via_t* hostless = nullptr;
    ASSERT_EQ(osip_via_init(&hostless), 0);
    EXPECT_EQ(ownText(OsipPrinter::appendVia, hostless), "(failed)");
    EXPECT_EQ(osipText(osip_via_to_str, hostless), "(failed)");
    osip_via_free(hostless);
    EXPECT_EQ(ownText<osip_via_t>(OsipPrinter::appendVia, nullptr), "(failed)");
}

TEST(OsipPrinter, PrintsNameAddrsAndContactsAsOsipDoes)
{
    sipstack::Osip::ready();
    for (const char* text :
         {"\"Alice Smith\" <sip:alice@example.com>;tag=1928", "Bob <sip:bob@[2001:db8::2]:5070;transport=tcp>;tag=a;lr",
          "sip:carol@example.com;tag=xyz", "<sip:%61lice@host;user=phone?Subject=hi%20there>",
          "<sips:user:pa%40ss@host:5061;maddr=10.2.3.4>;expires=60;q=0.5", "tel:+12345;tag=t",
          "\"A \\\"q\\\" B\" <sip:a@b>;x", "*"}) {
        SCOPED_TRACE(text);
        osip_from_t* raw = nullptr;
        ASSERT_EQ(osip_contact_init(&raw), 0);
        const std::unique_ptr<osip_from_t, void (*)(osip_from_t*)> nameAddr(raw, osip_contact_free);
        ASSERT_EQ(osip_contact_parse(raw, text), 0);
        EXPECT_EQ(ownText(OsipPrinter::appendContact, raw), osipText(osip_contact_to_str, raw));
        if (raw->url != nullptr) {
            EXPECT_EQ(ownText(OsipPrinter::appendNameAddr, raw), osipText(osip_from_to_str, raw));
        }
    }
    osip_from_t* uriless = nullptr;
    ASSERT_EQ(osip_from_init(&uriless), 0);
    EXPECT_EQ(ownText(OsipPrinter::appendNameAddr, uriless), "(failed)");
    EXPECT_EQ(osipText(osip_from_to_str, uriless), "(failed)");
    osip_from_free(uriless);
}

TEST(OsipPrinter, PrintsUrisAsOsipDoes)
{
    sipstack::Osip::ready();
    for (const char* text :
         {"sip:alice@example.com", "sip:host",
          "sip:%61l%20ice:p%40ss@host:5060;transport=tcp;lr;maddr=10.1.2.3?Subject=hi%20there&Priority=urgent",
          "sips:[2001:db8::1]:5061", "tel:+1-555-1234;phone-context=example.com", "http://www.example.com/a?b=c",
          "sip:host;x-obr=a%20b;x-obp=c%3Bd;other=e%20f", "sip:user@host;par%3Dam=val%26ue", "sip:host?h1=&h2=v%3F",
          "SIP:User@Host;Lr;X-Obr=z;X-OBP"}) {
        SCOPED_TRACE(text);
        osip_uri_t* raw = nullptr;
        ASSERT_EQ(osip_uri_init(&raw), 0);
        const std::unique_ptr<osip_uri_t, void (*)(osip_uri_t*)> uri(raw, osip_uri_free);
        ASSERT_EQ(osip_uri_parse(raw, text), 0);
        EXPECT_EQ(ownText(OsipPrinter::appendUri, raw), osipText(osip_uri_to_str, raw));
    }
    osip_uri_t* empty = nullptr;
    ASSERT_EQ(osip_uri_init(&empty), 0);
    EXPECT_EQ(ownText(OsipPrinter::appendUri, empty), "(failed)");
    EXPECT_EQ(osipText(osip_uri_to_str, empty), "(failed)");
    osip_uri_free(empty);
}

TEST(OsipPrinter, PrintsCallIdsAndCSeqsAsOsipDoes)
{
    sipstack::Osip::ready();
    for (const char* text : {"a84b4c76e66710@pc33.example.com", "plain-id", "a@b@c"}) {
        SCOPED_TRACE(text);
        osip_call_id_t* raw = nullptr;
        ASSERT_EQ(osip_call_id_init(&raw), 0);
        const std::unique_ptr<osip_call_id_t, void (*)(osip_call_id_t*)> callId(raw, osip_call_id_free);
        ASSERT_EQ(osip_call_id_parse(raw, text), 0);
        EXPECT_EQ(ownText(OsipPrinter::appendCallId, raw), osipText(osip_call_id_to_str, raw));
    }
    for (const char* text : {"1 OPTIONS", "4711 INVITE", "2 unknown-Method"}) {
        SCOPED_TRACE(text);
        osip_cseq_t* raw = nullptr;
        ASSERT_EQ(osip_cseq_init(&raw), 0);
        const std::unique_ptr<osip_cseq_t, void (*)(osip_cseq_t*)> cseq(raw, osip_cseq_free);
        ASSERT_EQ(osip_cseq_parse(raw, text), 0);
        EXPECT_EQ(ownText(OsipPrinter::appendCSeq, raw), osipText(osip_cseq_to_str, raw));
    }
    osip_cseq_t* methodless = nullptr;
    ASSERT_EQ(osip_cseq_init(&methodless), 0);
    EXPECT_EQ(ownText(OsipPrinter::appendCSeq, methodless), "(failed)");
    EXPECT_EQ(osipText(osip_cseq_to_str, methodless), "(failed)");
    osip_cseq_free(methodless);
    EXPECT_EQ(ownText<osip_call_id_t>(OsipPrinter::appendCallId, nullptr), "(failed)");
}

} // namespace
