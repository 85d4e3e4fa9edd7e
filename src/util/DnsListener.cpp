#include "util/DnsListener.h"

#include "util/DnsParseException.h"
#include "util/DnsResolverImplementation.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/TraceFunctor.h"

typedef TraceFunctor<TraceWrapper> Trace;

const char* const DnsListener::CLASSNAME = "DnsListener";

namespace {

const TimeValue QUERY_TIME_OUT(0, 500000);
// A failure known at once is still told from a reactor pass of its own.
const TimeValue NEXT_PASS(0, 1);

unsigned int read16(const unsigned char* p)
{
    return (static_cast<unsigned int>(p[0]) << 8) | p[1];
}

bool traceOn(int level)
{
    return Trace::isOn(TGroup::UTIL, level);
}

void trace(int level, const std::string& text)
{
    Trace::log(TGroup::UTIL, level, DnsListener::CLASSNAME, "dnsResponse", text);
}

} // namespace

DnsListener::DnsListener() : queryTimer_(nullptr, this) {}

DnsListener::~DnsListener()
{
    cancel();
}

void DnsListener::begin(DnsResolver* resolver, int type)
{
    resolver_ = resolver;
    queryType_ = type;
    ++querySerial_;
    pendingFailure_.clear();
}

void DnsListener::startTimer()
{
    queryTimer_.setTimerName("DnsResolver.QueryTimer");
    queryTimer_.start(QUERY_TIME_OUT, Timer::ONCE, nullptr);
}

void DnsListener::failSoon(const std::string& reason)
{
    pendingFailure_ = reason;
    queryTimer_.start(NEXT_PASS, Timer::ONCE, nullptr);
}

void DnsListener::cancel()
{
    if (resolver_)
        DnsResolverImplementation::withdraw(this);
    queryTimer_.cancel();
}

void DnsListener::onTimeout(const void*)
{
    if (resolver_)
        DnsResolverImplementation::withdraw(this);
    queryTimer_.cancel();
    std::string reason = pendingFailure_.empty() ? "Query timed out." : pendingFailure_;
    pendingFailure_.clear();
    lookupFailed(reason);
}

void DnsListener::dnsResponse(int status, const unsigned char* answer, int length)
{
    if (resolver_)
        DnsResolverImplementation::withdraw(this);
    if (traceOn(TLevel::DEBUG) && answer && length > 0)
        trace(TLevel::DEBUG, "Parsing DNS SRV Response:" + StringUtil::toHexDump(answer, static_cast<size_t>(length)));
    if (status != ARES_SUCCESS) {
        lookupFailed(DnsResolverImplementation::getDnsErrMsg(status));
        return;
    }
    std::list<HostEntry> hosts;
    try {
        const unsigned char* firstRecord = skipQuestions(answer, length);
        if (read16(answer + 6) == 0) {
            lookupFailed("No answers in response!");
            return;
        }
        hosts = parseRecords(answer, length, firstRecord);
    } catch (const DnsParseException& e) {
        const std::string text = "Failed parsing record: " + e.getDescription();
        if (traceOn(TLevel::WARNING))
            trace(TLevel::WARNING, text);
        lookupFailed(text);
        return;
    }
    lookupResult(hosts);
}

const unsigned char* DnsListener::skipQuestions(const unsigned char* answer, int length)
{
    if (!answer || length < 12)
        throw DnsParseException("Not enough room to read length!");
    unsigned int questions = read16(answer + 4);
    const unsigned char* position = answer + 12;
    for (unsigned int i = 0; i < questions; ++i)
        position = skipDNSQuestion(position, answer, length);
    return position;
}

std::list<HostEntry> DnsListener::parseRecords(const unsigned char* answer, int length, const unsigned char* position)
{
    if (traceOn(TLevel::DEBUG))
        trace(TLevel::DEBUG, "At answer, pointer is " + n2s(position - answer) + ":\r\n" +
                                 StringUtil::toHexDump(position, static_cast<size_t>(answer + length - position)));
    std::list<HostEntry> hosts;
    unsigned int answers = read16(answer + 6);
    for (unsigned int i = 0; i < answers; ++i) {
        int recordLength = 0;
        HostEntry host = HostEntry::parse(answer, length, position, queryType_, &recordLength);
        if (traceOn(TLevel::DEBUG))
            trace(TLevel::DEBUG, "Parsed an answer! " + host.toString());
        if (host.address.haddr() != 0)
            hosts.push_back(host);
        position += recordLength;
    }
    return hosts;
}
