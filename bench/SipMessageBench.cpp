// A SipMessage made from wire text and encoded again, against GNU oSIP's own parse and print of
// the same text, for an INVITE with SDP and a REGISTER written as the encoder prints them, and the
// same REGISTER as a softphone may write it (compact and reordered headers, a token list without
// blanks), which costs the reader a second parse to check what it will forward. main prints the speed of ours as a share
// of raw oSIP's (goal: 0.5 or more for both), from the medians of repetitions run in random
// order, so that a change of load on the machine hits both sides alike.

#include "sipstack/SipMessage.h"
#include "support/LineEnds.h"

#include <benchmark/benchmark.h>
#include <osipparser2/osip_parser.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using testsupport::crlf;

const std::string inviteSdp = crlf(R"(v=0
o=alice 2890844526 2890844526 IN IP4 192.0.2.10
s=-
c=IN IP4 192.0.2.10
t=0 0
m=audio 49170 RTP/AVP 0 8 9 18 101
a=rtpmap:0 PCMU/8000
a=rtpmap:8 PCMA/8000
a=rtpmap:9 G722/8000
a=rtpmap:18 G729/8000
a=fmtp:18 annexb=no
a=rtpmap:101 telephone-event/8000
a=fmtp:101 0-16
a=ptime:20
a=rtcp:49171
a=sendrecv
)");

// Written in the order the encoder prints, so that the encoded text is the text itself.
const std::string invite = crlf(R"(INVITE sip:bob@biloxi.example.com SIP/2.0
Via: SIP/2.0/UDP 192.0.2.10:5062;branch=z9hG4bK-524287-1---77ba4a4b6b39a3b2;rport
Max-Forwards: 70
From: "Alice" <sip:alice@example.com>;tag=9fxced76sl
To: <sip:bob@biloxi.example.com>
Call-ID: 3848276298220188511@192.0.2.10
CSeq: 2 INVITE
Contact: <sip:alice@192.0.2.10:5062;transport=udp>
Allow: INVITE, ACK, CANCEL, BYE, NOTIFY, REFER, MESSAGE, OPTIONS, INFO, SUBSCRIBE
Supported: replaces, norefersub, extended-refer, timer, outbound, path
User-Agent: Softphone/4.2 (Linux)
Allow-Events: talk
Content-Type: application/sdp
)") + "Content-Length: " + std::to_string(inviteSdp.size()) +
                           "\r\n\r\n" + inviteSdp;

const std::string registerRequest = crlf(R"(REGISTER sip:registrar.example.com SIP/2.0
Via: SIP/2.0/UDP 192.0.2.10:5062;branch=z9hG4bK-524287-1---1b2c3d4e5f60718a;rport
Max-Forwards: 70
From: "Alice" <sip:alice@example.com>;tag=a73kszlfl
To: "Alice" <sip:alice@example.com>
Call-ID: 1j9FpLxk3uxtm8tn@192.0.2.10
CSeq: 1 REGISTER
Contact: <sip:alice@192.0.2.10:5062;rinstance=5bc0a0ae6bd2a1c6;transport=udp>;expires=3600
Allow: INVITE, ACK, CANCEL, BYE, NOTIFY, REFER, MESSAGE, OPTIONS, INFO, SUBSCRIBE
Supported: path, outbound
User-Agent: Softphone/4.2 (Linux)
Allow-Events: talk
Expires: 3600
Content-Length: 0

)");

// The REGISTER above with its headers reordered, two compact names and a list without blanks.
const std::string registerAsWritten = crlf(R"(REGISTER sip:registrar.example.com SIP/2.0
v: SIP/2.0/UDP 192.0.2.10:5062;branch=z9hG4bK-524287-1---1b2c3d4e5f60718a;rport
Max-Forwards: 70
Contact: <sip:alice@192.0.2.10:5062;rinstance=5bc0a0ae6bd2a1c6;transport=udp>;expires=3600
To: "Alice" <sip:alice@example.com>
f: "Alice" <sip:alice@example.com>;tag=a73kszlfl
Call-ID: 1j9FpLxk3uxtm8tn@192.0.2.10
CSeq: 1 REGISTER
Expires: 3600
Allow: INVITE,ACK,CANCEL,BYE,NOTIFY,REFER,MESSAGE,OPTIONS,INFO,SUBSCRIBE
Supported: path, outbound
User-Agent: Softphone/4.2 (Linux)
Allow-Events: talk
Content-Length: 0

)");

// Parsed messages per iteration, so that a run that timed refusals shows as an error.
void countParsed(benchmark::State& state, std::int64_t parsed)
{
    state.counters["parsed"] = static_cast<double>(parsed);
    if (parsed != state.iterations()) {
        state.SkipWithError("a message did not parse");
    }
    state.SetItemsProcessed(state.iterations());
}

enum class Form { AsPrinted, AsWritten };

// Counts the messages that encode as the first one did (as written, for a message in printed form).
void BM_SipMessageMakeAndEncode(benchmark::State& state, const std::string& text, Form form)
{
    const std::unique_ptr<sipstack::SipMessage> once = sipstack::SipMessage::make(text);
    const std::string encoded = once ? once->encode() : std::string();
    if (!once || (form == Form::AsPrinted && encoded != text)) {
        state.SkipWithError("the message does not encode as written");
        return;
    }
    std::int64_t parsed = 0;
    for (auto _ : state) {
        const std::unique_ptr<sipstack::SipMessage> message = sipstack::SipMessage::make(text);
        if (message) {
            const std::string printed = message->encode();
            benchmark::DoNotOptimize(printed.data());
            parsed += printed == encoded ? 1 : 0;
        }
    }
    countParsed(state, parsed);
}

void BM_RawOsipParseAndPrint(benchmark::State& state, const std::string& text)
{
    parser_init();
    std::int64_t parsed = 0;
    for (auto _ : state) {
        osip_message_t* message = nullptr;
        osip_message_init(&message);
        if (osip_message_parse(message, text.data(), text.size()) == 0) {
            char* printed = nullptr;
            size_t length = 0;
            if (osip_message_to_str(message, &printed, &length) == 0) {
                benchmark::DoNotOptimize(printed);
                parsed += length > 0 ? 1 : 0;
            }
            osip_free(printed);
        }
        osip_message_free(message);
    }
    countParsed(state, parsed);
}

constexpr int repetitions = 7;
BENCHMARK_CAPTURE(BM_SipMessageMakeAndEncode, Invite, invite, Form::AsPrinted)
    ->Repetitions(repetitions)
    ->ReportAggregatesOnly();
BENCHMARK_CAPTURE(BM_RawOsipParseAndPrint, Invite, invite)->Repetitions(repetitions)->ReportAggregatesOnly();
BENCHMARK_CAPTURE(BM_SipMessageMakeAndEncode, Register, registerRequest, Form::AsPrinted)
    ->Repetitions(repetitions)
    ->ReportAggregatesOnly();
BENCHMARK_CAPTURE(BM_RawOsipParseAndPrint, Register, registerRequest)->Repetitions(repetitions)->ReportAggregatesOnly();
BENCHMARK_CAPTURE(BM_SipMessageMakeAndEncode, RegisterAsWritten, registerAsWritten, Form::AsWritten)
    ->Repetitions(repetitions)
    ->ReportAggregatesOnly();
BENCHMARK_CAPTURE(BM_RawOsipParseAndPrint, RegisterAsWritten, registerAsWritten)
    ->Repetitions(repetitions)
    ->ReportAggregatesOnly();

// Keeps the median message rates so that main can print their ratio.
class RateKeeper : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            const auto items = run.counters.find("items_per_second");
            if (run.aggregate_name == "median" && items != run.counters.end() && !run.error_occurred) {
                rates[run.run_name.function_name] = items->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RateKeeper reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* message : {"Invite", "Register", "RegisterAsWritten"}) {
        const double ours = reporter.rates[std::string("BM_SipMessageMakeAndEncode/") + message];
        const double raw = reporter.rates[std::string("BM_RawOsipParseAndPrint/") + message];
        if (ours > 0 && raw > 0) {
            std::printf("%s messages/s: SipMessage %.0f, raw oSIP %.0f, ratio %.3f (goal: 0.5 or more)\n", message,
                        ours, raw, ours / raw);
        }
    }
    benchmark::Shutdown();
    return 0;
}
