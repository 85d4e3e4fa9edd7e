// libFuzzer target: any bytes as a received STUN message, from a buffer of exactly their length.
// The first byte picks the variant: bit 0 an integrity password, bit 1 a user look-up, bit 2
// verbose output, bit 3 a small buffer for the re-encoding. Nothing may crash, leak, read outside
// the message or write outside a buffer; what parsed must encode to bytes that parse again, and
// (without the look-up, which can find a key the first pass could not) re-encode to the same bytes.

#include "stun/StunUtils.h"
#include "stun/stun.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>

namespace {

const char PASSWORD[] = "fuzz-password";
const std::size_t BIG_BUFFER = 8192;

// Every diagnostic line is still formatted, then dropped: the fuzzer's own output stays readable.
class Discard : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// Knows "u", and answers a full 256-byte key for "long".
void lookup(const char* user, unsigned int userLen, char* password, unsigned int& passwordLen)
{
    const std::string name(user, userLen);
    if (name == "u") {
        std::memcpy(password, PASSWORD, sizeof PASSWORD - 1);
        passwordLen = sizeof PASSWORD - 1;
    } else if (name == "long") {
        std::memset(password, 'k', 256);
        passwordLen = 256;
    }
}

// Encodes into a heap buffer of exactly capacity bytes; "" when the encoder refuses.
std::string encode(ourstun::StunMessage& msg, std::size_t capacity, bool fingerprint)
{
    std::unique_ptr<char[]> buf(new char[capacity]);
    ourstun::StunAtrString noPassword;
    const unsigned int size =
        ourstun::stunEncodeMessage(msg, buf.get(), static_cast<unsigned int>(capacity), noPassword, fingerprint, false);
    return std::string(buf.get(), size);
}

bool parse(const std::string& bytes, ourstun::StunMessage& msg, bool withPassword, bool withLookup)
{
    std::unique_ptr<char[]> copy(new char[bytes.size()]);
    bytes.copy(copy.get(), bytes.size());
    return ourstun::stunParseMessage(copy.get(), static_cast<unsigned int>(bytes.size()), msg, false,
                                     withPassword ? PASSWORD : nullptr, withPassword ? sizeof PASSWORD - 1 : 0,
                                     withLookup ? lookup : nullptr);
}

void checkRawHelpers(const char* buf, std::size_t size)
{
    const int len = static_cast<int>(size);
    const int position = ourstun::messageIntegrityPosition(buf, len);
    if (position < 0 || position > len) {
        std::abort();
    }
    (void)ourstun::verifyIntegrity(buf, static_cast<unsigned int>(size), PASSWORD, sizeof PASSWORD - 1);
    (void)ourstun::stunIsStunPacket(buf, len);
    (void)ourstun::stunIsTurnPacket(buf, len);
}

// An ERROR-CODE reason parsed with its padding can grow past 255 bytes when padded again: the
// one record our own parser refuses after encoding.
bool reencodable(const ourstun::StunMessage& msg)
{
    return !msg.hasErrorCode || msg.errorCode.reasonLength <= 252;
}

void checkReencoding(ourstun::StunMessage& msg, bool withPassword, bool withLookup, std::size_t capacity,
                     bool fingerprint)
{
    (void)StunUtils::toString(&msg);
    const std::string encoded = encode(msg, capacity, fingerprint);
    if (encoded.empty() || !reencodable(msg)) {
        return;
    }
    auto again = std::make_unique<ourstun::StunMessage>();
    if (!parse(encoded, *again, withPassword, withLookup)) {
        std::abort();
    }
    if (!withLookup && encode(*again, BIG_BUFFER, fingerprint) != encoded) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Never destroyed: the standard streams are flushed at exit after every static object made
    // here is gone.
    static Discard* const discard = new Discard;
    std::cerr.rdbuf(discard);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const bool withPassword = (flags & 1) != 0;
    const bool withLookup = (flags & 2) != 0;
    const bool verbose = (flags & 4) != 0;
    const std::size_t length = size - 1;
    std::unique_ptr<char[]> message(new char[length]);
    std::memcpy(message.get(), data + 1, length);

    checkRawHelpers(message.get(), length);
    auto msg = std::make_unique<ourstun::StunMessage>();
    const bool ok = ourstun::stunParseMessage(message.get(), static_cast<unsigned int>(length), *msg, verbose,
                                              withPassword ? PASSWORD : nullptr, withPassword ? sizeof PASSWORD - 1 : 0,
                                              withLookup ? lookup : nullptr);
    if (ok) {
        const std::size_t capacity = (flags & 8) != 0 ? 20 + length % 128 : BIG_BUFFER;
        checkReencoding(*msg, withPassword, withLookup, capacity, (flags & 16) != 0);
    }
    return 0;
}
