/*
 * Takes an NTLM type 3 message apart from the raw bytes a proxy would receive. lastProxyToken cuts
 * the newest token out of a captured request stream and base64-decodes it; the result is what
 * parse expects, and an empty one fails parse's length check. parse then follows the security
 * buffers in the fixed header to their payloads, and hasNtlmV2Blob looks into the response parse
 * has stored.
 */
#include "tunnel/base/peer/NtlmAuthenticateMessage.h"

#include "tunnel/base/NtlmTestMessages.h"

#include <algorithm>
#include <cctype>
#include <openssl/evp.h>

namespace tunnelpeer {

namespace {

// The explicit length keeps the terminating zero, which belongs to the 8-byte signature.
const std::string SIGNATURE("NTLMSSP\0", 8);
const size_t HEADER_SIZE = 64;
const size_t PROOF_SIZE = 16;
const size_t BLOB_HEAD_SIZE = 24; // signature, reserved, time stamp, client challenge

// A security buffer: length (2), allocated (2), offset (4).
std::optional<std::string> field(const std::string& b, size_t at)
{
    const size_t length = ntlmtest::readLe(b, at, 2);
    const size_t offset = ntlmtest::readLe(b, at + 4, 4);
    // The length is compared with what is left after the offset, so no sum can wrap. In 100 bytes,
    // offset 90 passes with length 10 and fails with 11.
    if (offset > b.size() || length > b.size() - offset)
        return std::nullopt;
    return b.substr(offset, length);
}

std::optional<std::string> utf16leAscii(const std::optional<std::string>& raw)
{
    if (!raw || raw->size() % 2 != 0)
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i < raw->size(); i += 2) {
        const unsigned char low = static_cast<unsigned char>((*raw)[i]);
        if ((*raw)[i + 1] != 0 || low == 0 || low > 0x7e)
            return std::nullopt;
        out += static_cast<char>(low);
    }
    return out;
}

std::string base64Decode(const std::string& text)
{
    if (text.empty() || text.size() % 4 != 0)
        return "";
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return "";
    // EVP_DecodeBlock counts the padding as decoded zero bytes: "TQ==" gives n = 3, and two '='
    // leave 1 byte.
    const size_t padding = static_cast<size_t>(std::count(text.end() - 2, text.end(), '='));
    out.resize(static_cast<size_t>(n) - padding);
    return out;
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

} // namespace

std::optional<NtlmAuthenticateMessage> NtlmAuthenticateMessage::parse(const std::string& bytes)
{
    // The size check comes first because the reads below use fixed header positions, up to byte
    // 51.
    if (bytes.size() < HEADER_SIZE || bytes.compare(0, SIGNATURE.size(), SIGNATURE) != 0 ||
        ntlmtest::readLe(bytes, 8, 4) != 3)
        return std::nullopt;
    const std::optional<std::string> lm = field(bytes, 12);
    const std::optional<std::string> nt = field(bytes, 20);
    if (!lm || !nt)
        return std::nullopt;
    NtlmAuthenticateMessage m;
    m.lmResponse = *lm;
    m.ntResponse = *nt;
    // A name that is out of bounds or not ASCII leaves only its own member nullopt; the message
    // still parses.
    m.domain = utf16leAscii(field(bytes, 28));
    m.user = utf16leAscii(field(bytes, 36));
    m.workstation = utf16leAscii(field(bytes, 44));
    return m;
}

std::string NtlmAuthenticateMessage::lastProxyToken(const std::string& requests)
{
    const std::string header = "proxy-authorization: ntlm ";
    const std::string folded = lower(requests);
    const size_t at = folded.rfind(header);
    if (at == std::string::npos)
        return "";
    // Lower-casing keeps every position, so the index found in folded holds in requests. The token
    // must come from requests because base64 is case-sensitive.
    const size_t start = at + header.size();
    const size_t end = requests.find("\r\n", start);
    return base64Decode(requests.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

bool NtlmAuthenticateMessage::hasNtlmV2Blob() const
{
    if (ntResponse.size() < PROOF_SIZE + BLOB_HEAD_SIZE)
        return false;
    return ntResponse.compare(PROOF_SIZE, 8, std::string("\x01\x01\x00\x00\x00\x00\x00\x00", 8)) == 0;
}

} // namespace tunnelpeer
