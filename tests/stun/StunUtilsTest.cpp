// The helpers around the codec: failure reasons, names, addresses, the dump, the builders and
// the random numbers.

#include "stun/StunUtils.h"
#include "StunBytes.h"
#include "net/InetAddr.h"
#include "sdk/core/CallEndReason.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>

using namespace ourstun;
using namespace stuntest;

// Checks the helpers beside the STUN codec against fixed inputs and results. Mapping and naming
// run through tables; address conversion, printing and the dump compare exact values or text; the
// builder tests look at the fields a call leaves in a StunMessage. No socket or reactor is
// involved, and the tests share no variables, so their order does not matter. What varies between
// runs, such as ports, ids and the clock, is tested by range or by difference.
TEST(StunUtils, MapsFailuresToCallEndReasons)
{
    // The codes of the last row lie in gaps and beside listed ones: 499 and 501 show that 500 is
    // matched exactly and not as a range, and 699 shows the same for 600.
    const struct {
        std::initializer_list<int> codes;
        CallEndReason* reason;
    } cases[] = {
        {{400, 420, 432, 433, 434, 435, 437, 439, 442, 443, 444, 445}, CallEndReason::STUN_INCOMPATIBLE},
        {{401, 430, 431, 438}, CallEndReason::AUTHENTICATION_FAILURE},
        {{436, 441}, CallEndReason::USER_NOT_FOUND},
        {{446}, CallEndReason::ME_TUN_CONN_LOST},
        {{447, STUN_NO_ANSWER}, CallEndReason::EXTERNAL_TIMEOUT},
        {{500, 600, STUN_UNEXPECTED_REPLY}, CallEndReason::EXTERNAL_SERVER_UNAVAILABLE},
        {{STUN_SEND_FAILED, STUN_SOCKET_FAILURE}, CallEndReason::SOCKET_FAILURE},
        {{STUN_BAD_STATE}, CallEndReason::MESSAGE_IN_BAD_STATE},
        {{0, -1, 300, 421, 429, 440, 448, 499, 501, 699, 705}, CallEndReason::UNKNOWN},
    };
    for (const auto& row : cases) {
        for (int code : row.codes) {
            // The reasons are compared as pointers, so the helper must return the shared
            // CallEndReason object itself and not an equal copy.
            EXPECT_EQ(StunUtils::stunFailureToCallEndReason(static_cast<StunFailureReason>(code)), row.reason)
                << code << " gives " << row.reason->name;
        }
    }
}

TEST(StunUtils, NamesMessageTypes)
{
    // 0x0114 lies between the named 0x0113 and 0x0115 but has no name of its own, so it comes back
    // in decimal: 0x114 is 276. The values 0 and 0xFFFF test both ends of the range.
    const struct {
        unsigned short type;
        const char* name;
    } cases[] = {
        {0x0001, "BindRequestMsg"},
        {0x0101, "BindResponseMsg"},
        {0x0111, "BindErrorResponseMsg"},
        {0x0011, "BindIndicationMsg"},
        {0x0002, "SharedSecretRequestMsg"},
        {0x0102, "SharedSecretResponseMsg"},
        {0x0112, "SharedSecretErrorResponseMsg"},
        {0x0003, "AllocateRequestMsg"},
        {0x0103, "AllocateResponseMsg"},
        {0x0113, "AllocateErrorResponseMsg"},
        {0x0004, "SendIndication"},
        {0x0115, "DataIndicationMsg"},
        {0x0006, "SetActiveDestinationRequestMsg"},
        {0x0106, "SetActiveDestinationResponseMsg"},
        {0x0116, "SetActiveDestinationErrorResponseMsg"},
        {0x0007, "ConnectRequestMsg"},
        {0x0107, "ConnectResponseMsg"},
        {0x0117, "ConnectErrorResponseMsg"},
        {0x0114, "Unknown msgtype(276)"},
        {0, "Unknown msgtype(0)"},
        {0xFFFF, "Unknown msgtype(65535)"},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(StunUtils::msgTypeString(row.type), row.name);
    }
}

TEST(StunUtils, ConvertsAndXorMapsAddresses)
{
    // XOR with the magic cookie 0x2112A442 gives the plain form: 0xA147 ^ 0x2112 = 0x8055, which
    // is port 32853, and 0xE112A643 ^ 0x2112A442 = 0xC0000201, which is 192.0.2.1.
    const StunAddress4 wire{0xA147, 0xE112A643};
    const StunAddress4 plain = StunUtils::decodeXorMappedAddress(wire);
    EXPECT_EQ(plain.port, 32853);
    EXPECT_EQ(plain.ip, 0xC0000201u);
    // XOR undoes itself, so mapping the plain address must give back the wire form exactly.
    const StunAddress4 again = StunUtils::xorMapAddress(plain);
    EXPECT_EQ(again.port, wire.port);
    EXPECT_EQ(again.ip, wire.ip);

    const InetAddr inet(32853, "192.0.2.1");
    const StunAddress4 fromInet = StunUtils::mapToStunAddress(inet);
    EXPECT_EQ(fromInet.port, 32853);
    EXPECT_EQ(fromInet.ip, 0xC0000201u);
    EXPECT_EQ(StunUtils::mapToAceAddress(fromInet), inet);
    // The overload that takes an InetAddr has to give the same result as converting first and
    // mapping afterwards.
    const StunAddress4 xored = StunUtils::xorMapAddress(inet);
    EXPECT_EQ(xored.port, wire.port);
    EXPECT_EQ(xored.ip, wire.ip);
}

TEST(StunUtils, PrintsAddressesAndIds)
{
    EXPECT_EQ(StunUtils::toString(StunAddress4{3478, 0xC0000201}), "192.0.2.1:3478");
    // toString leaves out port 0, while the stream operator below prints it as :0. With all bits
    // set, the octets must also come out unsigned.
    EXPECT_EQ(StunUtils::toString(StunAddress4{0, 0xFFFFFFFF}), "255.255.255.255");

    std::ostringstream out;
    UInt128 id;
    for (int i = 0; i < 16; ++i) {
        // The largest value is 15 * 17 = 255, so all sixteen fit in an octet and differ from each
        // other.
        id.octet[i] = static_cast<unsigned char>(i * 17);
    }
    out << StunAddress4{0, 0x0A000001} << ' ' << id;
    EXPECT_EQ(out.str(), "10.0.0.1:0 0:17:34:51:68:85:102:119:136:153:170:187:204:221:238:255");
}

TEST(StunUtils, DumpsPresentAttributesInItsOrderWithoutSecrets)
{
    // The fields are filled in another order than the dump prints them, so the expected text
    // proves that the order comes from the dump and not from the caller.
    auto msg = std::make_unique<StunMessage>();
    msg->header.type = AllocateResponseMsg;
    for (int i = 0; i < 16; ++i) {
        msg->header.transactionId.octet[i] = static_cast<unsigned char>(0xF0 + i);
    }
    msg->hasRefreshInterval = true;
    msg->refreshInterval = 30;
    msg->hasFingerprint = true;
    msg->fingerprint = 0xC07D4C96;
    msg->hasRequestedTransport = true;
    msg->requestedTransport = 1;
    msg->hasData = true;
    msg->dataLength = 17;
    // memcpy with an explicit length, because the first byte is zero and a string copy would stop
    // there. The 17 bytes are one more than the dump prints.
    std::memcpy(msg->data, "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 17);
    msg->hasIceControlled = true;
    msg->hasIceControlling = true;
    // Both role flags are set, so this one number has to appear on two lines.
    msg->tieBreaker = 99;
    msg->hasUseCandidate = true;
    msg->hasErrorCode = true;
    msg->errorCode.errorClass = 4;
    msg->errorCode.number = 37;
    std::strcpy(msg->errorCode.reason, "Allocation Mismatch");
    msg->errorCode.reasonLength = 19;
    msg->hasMessageIntegrity = true;
    std::memset(msg->messageIntegrity, 0xAB, 20);
    msg->hasPassword = true;
    msg->password = text("hidden");
    msg->hasUsername = true;
    msg->username = text("alice");
    msg->hasChangeRequest = true;
    msg->changeRequest = CHANGE_PORT_FLAG;
    msg->hasMappedAddress = true;
    msg->mappedAddress.address = {0, 0x7F000001};
    msg->hasXorMappedAddress = true;
    msg->xorMappedAddress.address = {0xA147, 0xE112A643};

    // The six letters of the password print as five stars, so not even their count shows.
    EXPECT_EQ(StunUtils::toString(msg.get()), "AllocateResponseMsg\n"
                                              "ID=0xf0f1f2f3f4f5f6f7f8f9fafbfcfdfeff\n"
                                              "Mapped-Address=127.0.0.1\n"
                                              "Change-Request= Change IP(false), change port(true)\n"
                                              "Username=alice\n"
                                              "Password=*****\n"
                                              "Message-Integrity=0xabababababababababababababababababababab\n"
                                              "Error-Code: Class=4, number=37, reason= Allocation Mismatch\n"
                                              "Xor-Mapped-Address=225.18.166.67:41287\n"
                                              "Use-Candidate=true\n"
                                              "Ice-Controlling: Tiebreaker=99\n"
                                              "Ice-Controlled: Tiebreaker=99\n"
                                              "Data=000102030405060708090a0b0c0d0e0f...\n"
                                              "Requested-Transport=TCP\n"
                                              "Fingerprint=0xc07d4c96\n"
                                              "Refresh-Interval=30\n");
    // Exactly 16 bytes are printed in full, so the three dots must disappear.
    msg->dataLength = 16;
    msg->requestedTransport = 7;
    const std::string dump = StunUtils::toString(msg.get());
    // The line breaks at both ends make the search match whole lines, and the joined text shows
    // that one directly follows the other.
    EXPECT_NE(dump.find("\nData=000102030405060708090a0b0c0d0e0f\nRequested-Transport=UDP\n"), std::string::npos)
        << dump;
}

TEST(StunBuilders, BindingRequestCarriesTheCookieAndTheChangeFlags)
{
    const struct {
        bool changePort;
        bool changeIp;
        std::uint32_t flags;
    } cases[] = {{false, false, 0}, {true, false, 0x02}, {false, true, 0x04}, {true, true, 0x06}};
    // Changing the port sets 0x02 and changing the address sets 0x04, so both together give 0x06.
    for (const auto& row : cases) {
        auto msg = std::make_unique<StunMessage>();
        msg->hasPriority = true; // zeroed by the builder
        stunBuildReqSimple(msg.get(), text("user"), row.changePort, row.changeIp);
        EXPECT_EQ(msg->header.type, BindRequestMsg);
        EXPECT_EQ(read32(std::string(reinterpret_cast<char*>(msg->header.transactionId.octet), 16), 0), MAGIC_COOKIE);
        EXPECT_TRUE(msg->hasChangeRequest);
        EXPECT_EQ(msg->changeRequest, row.flags);
        EXPECT_TRUE(msg->hasUsername);
        EXPECT_EQ(std::string(msg->username.value, msg->username.length), "user");
        EXPECT_FALSE(msg->hasPriority);
    }
    auto anonymous = std::make_unique<StunMessage>();
    stunBuildReqSimple(anonymous.get(), text(""), false, false);
    EXPECT_FALSE(anonymous->hasUsername);

    // Fresh random bytes behind the cookie for every request.
    auto other = std::make_unique<StunMessage>();
    stunBuildReqSimple(other.get(), text(""), false, false);
    // The first 4 bytes are the same cookie in both ids, so only the 12 behind it are compared;
    // two equal draws of 96 bits are not to be expected.
    EXPECT_NE(std::memcmp(anonymous->header.transactionId.octet + 4, other->header.transactionId.octet + 4, 12), 0);
}

TEST(StunBuilders, ErrorResponseKeepsIdAndCutsTheReason)
{
    auto msg = std::make_unique<StunMessage>();
    stunBuildReqSimple(msg.get(), text("user"), false, false);
    // A copy, because the call below turns the same message from a request into its error
    // response.
    const UInt128 id = msg->header.transactionId;
    stunCreateErrorResponse(*msg, 4, 31, std::string(300, 'x').c_str());
    EXPECT_EQ(msg->header.type, BindErrorResponseMsg);
    EXPECT_EQ(std::memcmp(msg->header.transactionId.octet, id.octet, 16), 0);
    EXPECT_TRUE(msg->hasUsername);
    EXPECT_TRUE(msg->hasErrorCode);
    EXPECT_EQ(msg->errorCode.errorClass, 4);
    EXPECT_EQ(msg->errorCode.number, 31);
    EXPECT_EQ(msg->errorCode.reasonLength, 255);
    // Reads up to the terminator, which proves that one follows the 255 characters kept out of the
    // 300 passed.
    EXPECT_EQ(std::string(msg->errorCode.reason), std::string(255, 'x'));
}

TEST(StunRandom, PortsStayInTheirRangeAndCrcIsIeee)
{
    std::set<int> seen;
    // 2000 draws from the 16384 ports of the range give about 1880 different ones on average, so
    // the bound of 1000 below leaves ample room for chance.
    for (int i = 0; i < 2000; ++i) {
        const int port = stunRandomPort();
        ASSERT_GE(port, 16384);
        ASSERT_LE(port, 32767);
        seen.insert(port);
    }
    EXPECT_GT(seen.size(), 1000u);
    // The well-known check value of CRC-32 for these nine digits; another polynomial or bit order
    // would give a different one.
    EXPECT_EQ(crc_octets("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc_octets("", 0), 0u);
    // A clock that counts from system start instead of the Unix epoch would fall far short of
    // this.
    EXPECT_GT(stunGetSystemTimeSecs(), 1700000000u);
}
