#pragma once

// The codec of every STUN-family message the engine speaks: classic Binding tests, ICE checks
// and the relays' TURN dialect. A message is one flat record with a presence flag and a slot per
// attribute; the functions work on caller buffers and keep nothing between calls.

#include <cstddef>
#include <cstdint>
#include <ostream>

namespace ourstun {

// Message types.
constexpr std::uint16_t BindRequestMsg = 0x0001;
constexpr std::uint16_t BindResponseMsg = 0x0101;
constexpr std::uint16_t BindErrorResponseMsg = 0x0111;
constexpr std::uint16_t BindIndicationMsg = 0x0011;
constexpr std::uint16_t SharedSecretRequestMsg = 0x0002;
constexpr std::uint16_t SharedSecretResponseMsg = 0x0102;
constexpr std::uint16_t SharedSecretErrorResponseMsg = 0x0112;
constexpr std::uint16_t AllocateRequestMsg = 0x0003;
constexpr std::uint16_t AllocateResponseMsg = 0x0103;
constexpr std::uint16_t AllocateErrorResponseMsg = 0x0113;
constexpr std::uint16_t SendIndication = 0x0004;
constexpr std::uint16_t DataIndicationMsg = 0x0115;
constexpr std::uint16_t SetActiveDestinationRequestMsg = 0x0006;
constexpr std::uint16_t SetActiveDestinationResponseMsg = 0x0106;
constexpr std::uint16_t SetActiveDestinationErrorResponseMsg = 0x0116;
constexpr std::uint16_t ConnectRequestMsg = 0x0007;
constexpr std::uint16_t ConnectResponseMsg = 0x0107;
constexpr std::uint16_t ConnectErrorResponseMsg = 0x0117;

// Attribute types.
constexpr std::uint16_t MAPPED_ADDRESS = 0x0001;
constexpr std::uint16_t RESPONSE_ADDRESS = 0x0002;
constexpr std::uint16_t CHANGE_REQUEST = 0x0003;
constexpr std::uint16_t SOURCE_ADDRESS = 0x0004;
constexpr std::uint16_t CHANGED_ADDRESS = 0x0005;
constexpr std::uint16_t USERNAME = 0x0006;
constexpr std::uint16_t PASSWORD = 0x0007;
constexpr std::uint16_t MESSAGE_INTEGRITY = 0x0008;
constexpr std::uint16_t ERROR_CODE = 0x0009;
constexpr std::uint16_t UNKNOWN_ATTRIBUTES = 0x000A;
constexpr std::uint16_t REFLECTED_FROM = 0x000B;
constexpr std::uint16_t LIFETIME = 0x000D;
constexpr std::uint16_t BANDWIDTH = 0x0010;
constexpr std::uint16_t REMOTE_ADDRESS = 0x0012;
constexpr std::uint16_t DATA = 0x0013;
constexpr std::uint16_t REALM = 0x0014;
constexpr std::uint16_t NONCE = 0x0015;
constexpr std::uint16_t RELAY_ADDRESS = 0x0016;
constexpr std::uint16_t REQUESTED_PORT = 0x0018;
constexpr std::uint16_t REQUESTED_TRANSPORT = 0x0019;
constexpr std::uint16_t XOR_MAPPED_ADDRESS = 0x0020;
constexpr std::uint16_t TIMER_VAL = 0x0021;
constexpr std::uint16_t REQUESTED_ADDRESS = 0x0022;
constexpr std::uint16_t PRIORITY = 0x0024;
constexpr std::uint16_t USE_CANDIDATE = 0x0025;
constexpr std::uint16_t SERVER_NAME = 0x8022;
constexpr std::uint16_t ALTERNATE_SERVER = 0x8023;
constexpr std::uint16_t REFRESH_INTERVAL = 0x8024;
constexpr std::uint16_t FINGERPRINT = 0x8028;
constexpr std::uint16_t ICE_CONTROLLED = 0x8029;
constexpr std::uint16_t ICE_CONTROLLING = 0x802A;
constexpr std::uint16_t SECONDARY_ADDRESS = 0x8050;

// First four bytes of the transaction id of a new-style message, in network order.
constexpr std::uint32_t MAGIC_COOKIE = 0x2112A442;

constexpr std::uint32_t CHANGE_IP_FLAG = 0x04;
constexpr std::uint32_t CHANGE_PORT_FLAG = 0x02;

struct UInt128 {
    unsigned char octet[16] = {};
};

// Type and length in host order; the transaction id as on the wire.
struct StunMsgHdr {
    std::uint16_t type = 0;
    std::uint16_t length = 0;
    UInt128 transactionId;
};
static_assert(sizeof(StunMsgHdr) == 20, "the header is 20 bytes on the wire");

// Host order.
struct StunAddress4 {
    std::uint16_t port = 0;
    std::uint32_t ip = 0;
};

struct StunAtrAddress {
    std::uint8_t pad = 0; // first value byte, kept as received
    std::uint8_t family = 0;
    StunAddress4 address;
};

struct StunAtrString {
    char value[256] = {}; // NUL-terminated after parsing
    std::uint16_t length = 0;
};

struct StunAtrErrorCode {
    std::uint16_t reserved = 0;
    std::uint8_t errorClass = 0; // hundreds digit
    std::uint8_t number = 0;     // code modulo 100
    char reason[256] = {};
    std::uint16_t reasonLength = 0;
};

struct StunAtrUnknownList {
    std::uint16_t types[8] = {};
    std::uint16_t count = 0;
};

// Created zero-filled: no attribute present.
struct StunMessage {
    StunMsgHdr header;
    bool hasMappedAddress = false;
    StunAtrAddress mappedAddress;
    bool hasResponseAddress = false;
    StunAtrAddress responseAddress;
    bool hasChangeRequest = false;
    std::uint32_t changeRequest = 0;
    bool hasSourceAddress = false;
    StunAtrAddress sourceAddress;
    bool hasChangedAddress = false;
    StunAtrAddress changedAddress;
    bool hasUsername = false;
    StunAtrString username;
    bool hasPassword = false;
    StunAtrString password;
    bool hasMessageIntegrity = false;
    unsigned char messageIntegrity[20] = {};
    unsigned char computedIntegrity[20] = {};
    StunAtrString integrityKey;
    bool hasErrorCode = false;
    StunAtrErrorCode errorCode;
    bool hasUnknownAttributes = false;
    StunAtrUnknownList unknownAttributes;
    bool hasReflectedFrom = false;
    StunAtrAddress reflectedFrom;
    bool hasXorMappedAddress = false;
    StunAtrAddress xorMappedAddress; // the XOR-ed value as on the wire
    bool xorOnly = false;            // parsed id begins with the magic cookie
    bool hasServerName = false;
    StunAtrString serverName;
    bool hasSecondaryAddress = false;
    StunAtrAddress secondaryAddress;
    bool hasLifeTime = false;
    std::uint32_t lifeTime = 0;
    bool hasAlternateServer = false;
    StunAtrAddress alternateServer;
    bool hasBandwidth = false;
    std::uint32_t bandwidth = 0;
    bool hasRemoteAddress = false;
    StunAtrAddress remoteAddress;
    bool hasData = false;
    std::uint16_t dataLength = 0;
    char data[4096] = {};
    bool hasNonce = false;
    StunAtrString nonce;
    bool hasRealm = false;
    StunAtrString realm;
    bool hasRelayAddress = false;
    StunAtrAddress relayAddress;
    bool hasRequestedPort = false;
    std::uint32_t requestedPort = 0;
    bool hasRequestedTransport = false;
    std::uint32_t requestedTransport = 0; // 0 UDP, 1 TCP
    bool hasRequestedAddress = false;
    StunAtrAddress requestedAddress;
    bool hasTimerVal = false;
    std::uint32_t timerVal = 0;
    bool hasFingerprint = false;
    std::uint32_t fingerprint = 0;
    bool hasRefreshInterval = false;
    std::uint32_t refreshInterval = 0;
    bool hasPriority = false;
    std::uint32_t priority = 0;
    bool hasUseCandidate = false;
    bool hasIceControlled = false;
    bool hasIceControlling = false;
    std::uint64_t tieBreaker = 0; // shared by the two ICE role attributes
};

// Finds the integrity key of a user: writes it to password (room for 256 bytes) and its length
// to passwordLen, which comes in as 0 and stays 0 for a user it does not know.
using StunPasswordLookup = void (*)(const char* user, unsigned int userLen, char* password, unsigned int& passwordLen);

// Encodes msg into buf and answers the number of bytes written, or 0 when the message does not
// fit in bufLen (nothing past bufLen is written) or a slot holds more than it can. A non-empty
// password becomes the record's integrity key; the computed fingerprint is stored in the record.
unsigned int stunEncodeMessage(StunMessage& msg, char* buf, unsigned int bufLen, const StunAtrString& password,
                               bool fingerprint, bool verbose);
// The same without FINGERPRINT.
unsigned int stunEncodeMessage(StunMessage& msg, char* buf, unsigned int bufLen, const StunAtrString& password,
                               bool verbose);

// True when the whole message parsed. The integrity key is password when given, else what
// lookup finds for the USERNAME; the HMAC is computed but never judged here.
bool stunParseMessage(const char* buf, unsigned int len, StunMessage& msg, bool verbose, const char* password = nullptr,
                      unsigned int passwordLen = 0, StunPasswordLookup lookup = nullptr);

// A Binding Request with a fresh new-style id and CHANGE-REQUEST; a non-zero id replaces the
// id's first byte (which breaks the cookie).
void stunBuildReqSimple(StunMessage* msg, const StunAtrString& username, bool changePort, bool changeIp,
                        unsigned int id = 0);

// Makes the record a Binding Error Response; id and other attributes stay.
void stunCreateErrorResponse(StunMessage& msg, int errorClass, int number, const char* reason);

// Offset of the MESSAGE-INTEGRITY attribute header in a raw message, 0 when there is none.
int messageIntegrityPosition(const char* buf, int len);
// True when the raw message carries a MESSAGE-INTEGRITY that matches key.
bool verifyIntegrity(const char* buf, unsigned int len, const char* key, int keyLen);

// Tell STUN from RTP on a media socket: the magic cookie in bytes 4-7.
bool stunIsStunPacket(const char* buf, int len);
// A new-style message that is not one of the Binding request and responses.
bool stunIsTurnPacket(const char* buf, int len);

unsigned int stunRand();
// 16384-32767.
int stunRandomPort();
std::uint64_t stunGetSystemTimeSecs();
// CRC-32 of IEEE 802.3.
std::uint32_t crc_octets(const void* octets, std::size_t len);

// "a.b.c.d:port".
std::ostream& operator<<(std::ostream& out, const StunAddress4& address);
// The 16 bytes in decimal joined by ':'.
std::ostream& operator<<(std::ostream& out, const UInt128& id);

} // namespace ourstun
