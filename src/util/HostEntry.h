#pragma once

#include "net/InetAddr.h"

#include <list>
#include <string>
#include <vector>

// One usable record of a DNS answer: an A record (address, port 0) or an SRV record (the
// target's address with the record's port, priority and weight).
class HostEntry {
public:
    HostEntry() = default;
    HostEntry(unsigned int priority, unsigned int weight, const InetAddr& address, unsigned int ttl);

    // Reads the answer record that starts at `record` inside the whole answer. A record of
    // another type than asked for gives an empty entry (address 0.0.0.0). Throws
    // DnsParseException when the record does not fit the answer or cannot be read.
    static HostEntry parse(const unsigned char* answer, int answerLength, const unsigned char* record, int type,
                           int* recordLength);

    // "priority=P, weight=W, ttl=T, target=a.b.c.d:port"
    std::string toString() const;

    unsigned int priority = 0;
    unsigned int weight = 0;
    unsigned int ttl = 0;
    InetAddr address;
};

// The byte after the question entry that starts at `question`; throws DnsParseException.
const unsigned char* skipDNSQuestion(const unsigned char* question, const unsigned char* answer, int answerLength);

// "{" + the entries' texts joined by ", " + "}"
std::string dumpHosts(const std::list<HostEntry>& hosts);
std::string dumpHosts(const std::vector<HostEntry>& hosts);
