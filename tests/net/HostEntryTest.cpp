#include "util/HostEntry.h"
#include "net/peer/DnsWire.h"
#include "util/DnsParseException.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace netpeer;
using namespace netpeer::dnswire;

namespace {

const unsigned TYPE_A = 1;
const unsigned TYPE_CNAME = 5;
const unsigned TYPE_SRV = 33;

// A response to a query for `name` with the given answer records appended as they are.
struct Answer {
    Bytes bytes;
    size_t firstRecord = 0;

    Answer(const std::string& name, unsigned type, const std::vector<Bytes>& records)
    {
        bytes = responseHeader(query(7, name, type), 0, static_cast<unsigned>(records.size()));
        firstRecord = bytes.size();
        for (const Bytes& r : records)
            bytes.insert(bytes.end(), r.begin(), r.end());
    }
    // Parsed from a heap copy of exactly the answer's length, so that ASan sees any read past it.
    HostEntry parseFirst(int type, int* length) const
    {
        std::unique_ptr<unsigned char[]> exact(new unsigned char[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        return HostEntry::parse(exact.get(), static_cast<int>(bytes.size()), exact.get() + firstRecord, type, length);
    }
};

std::string parseError(const Answer& answer, int type)
{
    int length = 0;
    try {
        answer.parseFirst(type, &length);
    } catch (const DnsParseException& e) {
        return e.getDescription();
    }
    return "(no error)";
}

} // namespace

TEST(HostEntryTest, ReadsAnAddressRecord)
{
    Answer answer("a.test", TYPE_A, {record(TYPE_A, 300, aData(10, 1, 2, 3))});
    int length = 0;
    HostEntry host = answer.parseFirst(TYPE_A, &length);
    EXPECT_EQ(host.address.get_host_addr(), "10.1.2.3");
    EXPECT_EQ(host.address.hport(), 0);
    EXPECT_EQ(host.ttl, 300u);
    EXPECT_EQ(length, 2 + 10 + 4);
}

TEST(HostEntryTest, ReadsAServiceRecordWithItsTargetAndPort)
{
    Answer answer("_stun._udp.test", TYPE_SRV, {record(TYPE_SRV, 60, srvData(10, 20, 3478, "192.0.2.7"))});
    int length = 0;
    HostEntry host = answer.parseFirst(TYPE_SRV, &length);
    EXPECT_EQ(host.priority, 10u);
    EXPECT_EQ(host.weight, 20u);
    EXPECT_EQ(host.ttl, 60u);
    EXPECT_EQ(host.address.get_host_addr_port(), "192.0.2.7:3478");
    EXPECT_EQ(host.toString(), "priority=10, weight=20, ttl=60, target=192.0.2.7:3478");
}

TEST(HostEntryTest, ServiceTargetMayBeCompressed)
{
    // Asked name "1" at offset 12; the target "10.0.0" + pointer to it reads "10.0.0.1".
    Bytes rdata;
    put16(rdata, 1);
    put16(rdata, 2);
    put16(rdata, 5060);
    Bytes target{2, '1', '0', 1, '0', 1, '0', 0xc0, 12};
    rdata.insert(rdata.end(), target.begin(), target.end());
    Answer answer("1", TYPE_SRV, {record(TYPE_SRV, 1, rdata)});
    int length = 0;
    HostEntry host = answer.parseFirst(TYPE_SRV, &length);
    EXPECT_EQ(host.address.get_host_addr_port(), "10.0.0.1:5060");
    EXPECT_EQ(length, static_cast<int>(answer.bytes.size() - answer.firstRecord));
}

TEST(HostEntryTest, ReadsAnUncompressedOwnerName)
{
    Bytes full = encodeName("a.test");
    put16(full, TYPE_A);
    put16(full, 1);
    put32(full, 30);
    put16(full, 4);
    Bytes address = aData(192, 0, 2, 1);
    full.insert(full.end(), address.begin(), address.end());
    Answer answer("a.test", TYPE_A, {full});
    int length = 0;
    HostEntry host = answer.parseFirst(TYPE_A, &length);
    EXPECT_EQ(host.address.get_host_addr(), "192.0.2.1");
    EXPECT_EQ(length, static_cast<int>(full.size()));
}

TEST(HostEntryTest, RecordOfAnotherTypeGivesAnEmptyEntryAndItsLength)
{
    Answer answer("a.test", TYPE_A, {record(TYPE_CNAME, 30, encodeName("b.test"))});
    int length = 0;
    HostEntry host = answer.parseFirst(TYPE_A, &length);
    EXPECT_EQ(host.address.haddr(), 0u);
    EXPECT_EQ(length, 2 + 10 + 8);
}

TEST(HostEntryTest, MalformedRecordsFailWithAReason)
{
    Bytes classChaos = record(TYPE_A, 1, aData(1, 2, 3, 4));
    classChaos[5] = 3;
    Bytes rdataPastEnd = record(TYPE_A, 1, aData(1, 2, 3, 4));
    rdataPastEnd[11] = 40;
    Bytes shortAddress = record(TYPE_A, 1, Bytes{1, 2});
    Bytes badOwnerPointer = record(TYPE_A, 1, aData(1, 2, 3, 4));
    badOwnerPointer[1] = 0xff;
    Bytes srvTargetPastRecord = record(TYPE_SRV, 1, srvData(1, 1, 1, "x.test"));
    srvTargetPastRecord[11] = 6 + 2; // the target's labels stand outside RDLENGTH
    Bytes srvWithoutTarget = record(TYPE_SRV, 1, Bytes{0, 1, 0, 1, 0, 1});
    Bytes srvUnreadableTarget = record(TYPE_SRV, 1, Bytes{0, 1, 0, 1, 0, 1, 0xc0, 0xee});
    Bytes srvEmptyAtTheEnd = record(TYPE_SRV, 1, Bytes{});

    struct Case {
        const char* what;
        Bytes record;
        unsigned type;
        std::string reason;
    } cases[] = {
        {"class other than IN", classChaos, TYPE_A, "Really expected class 1 (IN Addresses), not 3"},
        {"fixed fields cut off", Bytes{0xc0, 0x0c, 0, 1, 0, 1}, TYPE_A, "Not enough room to read length!"},
        {"record data past the end", rdataPastEnd, TYPE_A, "Record data runs past the end of the answer"},
        {"address shorter than 4 bytes", shortAddress, TYPE_A, "Address record data too short"},
        {"owner pointer outside the answer", badOwnerPointer, TYPE_A, "Failed DNS parse of record name"},
        {"service target outside its record", srvTargetPastRecord, TYPE_SRV, "Service target runs past its record"},
        {"service record without target", srvWithoutTarget, TYPE_SRV, "Service record data too short"},
        {"service target pointer outside", srvUnreadableTarget, TYPE_SRV, "Failed to expand the service target name"},
        {"empty service record ending the answer", srvEmptyAtTheEnd, TYPE_SRV, "Service record data too short"},
    };
    for (const Case& c : cases) {
        Answer answer("a.test", c.type, {c.record});
        EXPECT_EQ(parseError(answer, static_cast<int>(c.type)), c.reason) << c.what;
    }
}

TEST(HostEntryTest, RecordStartingAtTheEndFails)
{
    Answer answer("a.test", TYPE_A, {});
    EXPECT_EQ(parseError(answer, TYPE_A), "Not enough room to read length!");
}

TEST(HostEntryTest, SkipsAQuestionOrFailsWhenItRunsPastTheEnd)
{
    Bytes q = query(1, "a.test", TYPE_A);
    EXPECT_EQ(skipDNSQuestion(q.data() + 12, q.data(), static_cast<int>(q.size())), q.data() + q.size());

    for (size_t cut : {q.size() - 2, size_t(14)}) {
        std::string reason;
        try {
            skipDNSQuestion(q.data() + 12, q.data(), static_cast<int>(cut));
        } catch (const DnsParseException& e) {
            reason = e.getDescription();
        }
        EXPECT_EQ(reason,
                  cut == 14 ? "Failed DNS preparse of query name" : "Failed DNS preparse: Not enough room for data")
            << "answer cut to " << cut << " bytes";
    }
}

TEST(HostEntryTest, DumpsEntriesInBraces)
{
    std::list<HostEntry> hosts{HostEntry(1, 2, InetAddr(5060, 0x0a000001u), 3), HostEntry()};
    EXPECT_EQ(dumpHosts(hosts),
              "{priority=1, weight=2, ttl=3, target=10.0.0.1:5060, priority=0, weight=0, ttl=0, target=0.0.0.0}");
    EXPECT_EQ(dumpHosts(std::vector<HostEntry>{}), "{}");
}
