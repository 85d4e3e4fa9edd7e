/*
 * Carries one DNS query from the asking side to a single callback. The resolver calls begin and
 * startTimer, and later dnsResponse, or failSoon when the lookup fails before it has returned.
 * dnsResponse, onTimeout and reportPendingFailure withdraw the listener before they call
 * lookupResult or lookupFailed, so a later outcome of the same query finds it no longer wanted. An
 * answer is read as header, questions, then records; dnsResponse turns a DnsParseException from
 * that into a failure text.
 */
#include "util/DnsListener.h"

#include "util/DnsParseException.h"
#include "util/DnsResolverImplementation.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/TraceFunctor.h"

const char* const DnsListener::CLASSNAME = "DnsListener";

namespace {

const TimeValue QUERY_TIME_OUT(0, 500000);
const int HEADER_SIZE = 12;

// DNS numbers are big-endian: the bytes 0x01 0x02 read as 258. The caller must already know that
// both bytes exist.
unsigned int read16(const unsigned char* p)
{
    return (static_cast<unsigned int>(p[0]) << 8) | p[1];
}

} // namespace

DnsListener::DnsListener(Reactor* reactor)
    : queryTimer_(reactor, this),
      failureReport_(
          reactor, [this] { reportPendingFailure(); }, "DNS failure report")
{
}

DnsListener::~DnsListener()
{
    cancel();
}

void DnsListener::begin(DnsResolver* resolver, int type)
{
    failureReport_.cancel();
    resolver_ = resolver;
    queryType_ = type;
    // With a new serial, the completion of an earlier query on this listener fails the comparison
    // in callbackFromAres and is dropped.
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
    // Otherwise a timeout could end the query before the scheduled report gives the real reason.
    queryTimer_.cancel();
    pendingFailure_ = reason;
    failureReport_.schedule();
}

void DnsListener::withdraw()
{
    if (resolver_)
        DnsResolverImplementation::withdraw(this);
}

void DnsListener::cancel()
{
    withdraw();
    queryTimer_.cancel();
    failureReport_.cancel();
}

void DnsListener::onTimeout(const void*)
{
    withdraw();
    queryTimer_.cancel();
    lookupFailed("Query timed out.");
}

void DnsListener::reportPendingFailure()
{
    withdraw();
    queryTimer_.cancel();
    // Taken into a local before the callback: lookupFailed may start another lookup, whose begin()
    // clears pendingFailure_.
    const std::string reason = std::move(pendingFailure_);
    pendingFailure_.clear();
    lookupFailed(reason);
}

void DnsListener::dnsResponse(int status, const unsigned char* answer, int length)
{
    withdraw();
    if (answer && length > 0)
        VDC_TRACE(TGroup::UTIL, TLevel::DEBUG, "dnsResponse",
                  "Parsing DNS SRV Response:" + StringUtil::toHexDump(answer, static_cast<size_t>(length)));
    if (status != ARES_SUCCESS) {
        lookupFailed(DnsResolverImplementation::getDnsErrMsg(status));
        return;
    }
    std::list<HostEntry> hosts;
    try {
        if (!parseAnswer(answer, length, queryType_, hosts)) {
            lookupFailed("No answers in response!");
            return;
        }
    } catch (const DnsParseException& e) {
        const std::string text = "Failed parsing record: " + e.getDescription();
        VDC_TRACE(TGroup::UTIL, TLevel::WARNING, "dnsResponse", text);
        lookupFailed(text);
        return;
    }
    lookupResult(hosts);
}

bool DnsListener::parseAnswer(const unsigned char* answer, int length, int type, std::list<HostEntry>& hosts)
{
    // Has to come first: skipQuestions checks that the 12 header bytes exist, and the answer count
    // is then read at offset 6.
    const unsigned char* firstRecord = skipQuestions(answer, length);
    if (read16(answer + 6) == 0)
        return false;
    hosts = parseRecords(answer, length, firstRecord, type);
    return true;
}

const unsigned char* DnsListener::skipQuestions(const unsigned char* answer, int length)
{
    if (!answer || length < HEADER_SIZE)
        throw DnsParseException("Not enough room to read length!");
    unsigned int questions = read16(answer + 4);
    const unsigned char* position = answer + HEADER_SIZE;
    for (unsigned int i = 0; i < questions; ++i)
        position = skipDNSQuestion(position, answer, length);
    return position;
}

std::list<HostEntry> DnsListener::parseRecords(const unsigned char* answer, int length, const unsigned char* position,
                                               int type)
{
    VDC_TRACE(TGroup::UTIL, TLevel::DEBUG, "dnsResponse",
              "At answer, pointer is " + n2s(position - answer) + ":\r\n" +
                  StringUtil::toHexDump(position, static_cast<size_t>(answer + length - position)));
    std::list<HostEntry> hosts;
    unsigned int answers = read16(answer + 6);
    for (unsigned int i = 0; i < answers; ++i) {
        int recordLength = 0;
        HostEntry host = HostEntry::parse(answer, length, position, type, &recordLength);
        VDC_TRACE(TGroup::UTIL, TLevel::DEBUG, "dnsResponse", "Parsed an answer! " + host.toString());
        // A record of another type, such as a CNAME in an A answer, or an SRV target that did not
        // resolve has address 0 and is left out; position still moves past it.
        if (host.address.haddr() != 0)
            hosts.push_back(host);
        position += recordLength;
    }
    return hosts;
}
