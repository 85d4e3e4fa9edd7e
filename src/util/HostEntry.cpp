#include "util/HostEntry.h"

#include "util/DnsParseException.h"
#include "util/NumberFormat.h"

#include <ares.h>

namespace {

const int TYPE_A = 1;
const int TYPE_SRV = 33;
const int CLASS_IN = 1;
// TYPE, CLASS, TTL and RDLENGTH after the owner name.
const long FIXED_FIELDS = 10;
// PRIORITY, WEIGHT and PORT before the target name.
const long SRV_FIXED_FIELDS = 6;

unsigned int read16(const unsigned char* p)
{
    return (static_cast<unsigned int>(p[0]) << 8) | p[1];
}

unsigned int read32(const unsigned char* p)
{
    return (read16(p) << 16) | read16(p + 2);
}

// Decompresses the name at `encoded` against the whole answer and answers its encoded length.
long expandedLength(const unsigned char* encoded, const unsigned char* answer, int answerLength, std::string* name)
{
    char* expanded = nullptr;
    long length = 0;
    if (ares_expand_name(encoded, answer, answerLength, &expanded, &length) != ARES_SUCCESS)
        return -1;
    if (name)
        *name = expanded;
    ares_free_string(expanded);
    return length;
}

// Only called once the record's data is known to hold the fixed fields and some target.
InetAddr serviceTarget(const unsigned char* answer, int answerLength, const unsigned char* rdata, long rdlength)
{
    std::string target;
    long targetLength = expandedLength(rdata + SRV_FIXED_FIELDS, answer, answerLength, &target);
    if (targetLength < 0)
        throw DnsParseException("Failed to expand the service target name");
    if (targetLength > rdlength - SRV_FIXED_FIELDS)
        throw DnsParseException("Service target runs past its record");
    // A dotted-quad target is taken as it is; a name goes to the system's host look-up, and
    // one that cannot be resolved leaves 0.0.0.0, which the caller skips.
    return InetAddr(static_cast<unsigned short>(read16(rdata + 4)), target.c_str());
}

} // namespace

HostEntry::HostEntry(unsigned int priority, unsigned int weight, const InetAddr& address, unsigned int ttl)
    : priority(priority),
      weight(weight),
      ttl(ttl),
      address(address)
{
}

HostEntry HostEntry::parse(const unsigned char* answer, int answerLength, const unsigned char* record, int type,
                           int* recordLength)
{
    const unsigned char* end = answer + answerLength;
    if (record < answer || record >= end)
        throw DnsParseException("Not enough room to read length!");
    // Servers usually point back at the question's name, but a full name is just as valid.
    long ownerLength = expandedLength(record, answer, answerLength, nullptr);
    if (ownerLength < 0)
        throw DnsParseException("Failed DNS parse of record name");
    const unsigned char* fixed = record + ownerLength;
    if (end - fixed < FIXED_FIELDS)
        throw DnsParseException("Not enough room to read length!");

    unsigned int recordType = read16(fixed);
    unsigned int recordClass = read16(fixed + 2);
    if (recordClass != CLASS_IN)
        throw DnsParseException("Really expected class 1 (IN Addresses), not " + n2s(recordClass));
    long rdlength = read16(fixed + 8);
    const unsigned char* rdata = fixed + FIXED_FIELDS;
    if (rdlength > end - rdata)
        throw DnsParseException("Record data runs past the end of the answer");
    *recordLength = static_cast<int>(ownerLength + FIXED_FIELDS + rdlength);
    unsigned int ttl = read32(fixed + 4);

    if (static_cast<int>(recordType) != type)
        return HostEntry(); // a CNAME in an A answer, for instance
    if (type == TYPE_A) {
        if (rdlength < 4)
            throw DnsParseException("Address record data too short");
        return HostEntry(0, 0, InetAddr(0, read32(rdata)), ttl);
    }
    if (type == TYPE_SRV) {
        // Checked before any field is read: the fields may lie past the end of the answer.
        if (rdlength <= SRV_FIXED_FIELDS)
            throw DnsParseException("Service record data too short");
        InetAddr target = serviceTarget(answer, answerLength, rdata, rdlength);
        return HostEntry(read16(rdata), read16(rdata + 2), target, ttl);
    }
    return HostEntry();
}

std::string HostEntry::toString() const
{
    char target[25];
    address.addr_to_string(target, sizeof target);
    return "priority=" + n2s(priority) + ", weight=" + n2s(weight) + ", ttl=" + n2s(ttl) + ", target=" + target;
}

const unsigned char* skipDNSQuestion(const unsigned char* question, const unsigned char* answer, int answerLength)
{
    long nameLength = expandedLength(question, answer, answerLength, nullptr);
    if (nameLength < 0)
        throw DnsParseException("Failed DNS preparse of query name");
    if (nameLength + 4 > answer + answerLength - question)
        throw DnsParseException("Failed DNS preparse: Not enough room for data");
    return question + nameLength + 4;
}

namespace {

template <class Hosts>
std::string dumpAll(const Hosts& hosts)
{
    std::string text = "{";
    for (const HostEntry& host : hosts) {
        if (text.size() > 1)
            text += ", ";
        text += host.toString();
    }
    return text + "}";
}

} // namespace

std::string dumpHosts(const std::list<HostEntry>& hosts)
{
    return dumpAll(hosts);
}

std::string dumpHosts(const std::vector<HostEntry>& hosts)
{
    return dumpAll(hosts);
}
