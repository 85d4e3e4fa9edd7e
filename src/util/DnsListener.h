#pragma once

#include "util/HostEntry.h"
#include "util/NextPass.h"
#include "util/TimeoutListener.h"
#include "util/Timer.h"

#include <list>
#include <string>

class DnsResolver;
class Reactor;

// The user's side of one DNS query at a time: every lookup ends in exactly one of
// lookupResult, lookupFailed, or silence after cancel(). Each query is bounded by its own
// 0.5-second timer on the reactor of the resolver it asks.
class DnsListener : public TimeoutListener {
public:
    // The reactor of the resolver it will ask; null: the process default.
    explicit DnsListener(Reactor* reactor = nullptr);
    ~DnsListener() override;
    DnsListener(const DnsListener&) = delete;
    DnsListener& operator=(const DnsListener&) = delete;

    void onTimeout(const void* arg) override;
    // The answer's usable records in answer order (may be empty); valid during the call.
    virtual void lookupResult(std::list<HostEntry>& hosts) = 0;
    virtual void lookupFailed(std::string reason) = 0;

    // Withdraws the query: no callback follows for it, also when its answer comes later.
    void cancel();

    // Reads a whole answer to a query of `type` into its usable records, in answer order.
    // False when the answer holds no answer records; throws DnsParseException when it cannot
    // be read.
    static bool parseAnswer(const unsigned char* answer, int length, int type, std::list<HostEntry>& hosts);

    static const char* const CLASSNAME;

private:
    friend class DnsResolverImplementation;

    // Called by the resolver.
    void begin(DnsResolver* resolver, int type);
    void startTimer();
    // Ends the query from the next reactor pass with this reason.
    void failSoon(const std::string& reason);
    void dnsResponse(int status, const unsigned char* answer, int length);
    unsigned long querySerial() const { return querySerial_; }

    void withdraw();
    void reportPendingFailure();
    // Both throw DnsParseException.
    static const unsigned char* skipQuestions(const unsigned char* answer, int length);
    static std::list<HostEntry> parseRecords(const unsigned char* answer, int length, const unsigned char* firstRecord,
                                             int type);

    Timer queryTimer_;
    // A failure known inside lookupHost/lookupSRV is told from a pass of its own.
    NextPass failureReport_;
    int queryType_ = 0;
    DnsResolver* resolver_ = nullptr;
    // Tells this query's completion from that of an earlier, withdrawn one.
    unsigned long querySerial_ = 0;
    std::string pendingFailure_;
};
