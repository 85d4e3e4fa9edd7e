/*
 * Checks the NTLMv2 computation against known values, step by step: the key from user, domain and
 * password, then the responses and the session key from that key, the server challenge, the client
 * nonce and the target information. A wrong key makes the later values wrong too, so the first
 * failing line is the one to look at.
 */
#include "tunnel/base/NtlmV2Response.h"
#include "NtlmTestMessages.h"

#include <gtest/gtest.h>

using namespace ntlmtest;

namespace {

// The published NTLMv2 example; tests/tunnel/base/data/ntlmv2_reference.py computes the same
// values independently.
TEST(NtlmV2ResponseTest, PublishedExampleByteForByte)
{
    // The expected key needs the domain in the case given here; only the user name is put in upper
    // case for it.
    const std::optional<NtlmV2Response::Key> key = NtlmV2Response::responseKey("User", "Domain", "Password");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(toHex({reinterpret_cast<const char*>(key->data()), key->size()}), "0c868a403bfd7a93a3001ef22ef02e3f");

    NtlmV2Response::Challenge serverChallenge;
    const std::string challengeBytes = fromHex("0123456789abcdef");
    std::copy(challengeBytes.begin(), challengeBytes.end(), serverChallenge.begin());
    NtlmV2Response::ClientNonce nonce;
    nonce.challenge.fill(0xaa);
    nonce.timestamp = 0;
    const std::optional<NtlmV2Response> response = NtlmV2Response::compute(*key, serverChallenge, nonce, TARGET_INFO);
    ASSERT_TRUE(response.has_value());

    EXPECT_EQ(toHex(response->lmResponse()), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
    EXPECT_EQ(toHex(response->ntProofStr()), "68cd0ab851e51c96aabc927bebef6a1c");
    const NtlmV2Response::Key& session = response->sessionBaseKey();
    EXPECT_EQ(toHex({reinterpret_cast<const char*>(session.data()), session.size()}),
              "8de40ccadbc14a82f15cb0ad0de95ca3");
    // The proof in the first 16 bytes was compared above. What remains is header, time 0, client
    // challenge, four zeros, target information and four closing zeros.
    EXPECT_EQ(toHex(response->ntResponse().substr(16)), "0101000000000000"
                                                        "0000000000000000"
                                                        "aaaaaaaaaaaaaaaa"
                                                        "00000000" +
                                                            toHex(TARGET_INFO) + "00000000");
}

} // namespace
