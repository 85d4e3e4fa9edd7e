#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The parameters of one Digest challenge (the text after "Digest " in a Proxy-Authenticate
// line) and the answer to it. Quoted values may hold commas and escaped quotes, so the text is
// tokenized, never split at a character. MD5 only, qop "auth" or none.
class DigestChallenge {
public:
    // Nullopt, with the reason in *refusal, when the text is not a list of name=value pairs, a
    // quoted value is unterminated or holds a control character, or a name repeats.
    static std::optional<DigestChallenge> parse(std::string_view params, std::string* refusal);

    // The value of a directive, its name in any letter case; empty when absent.
    std::string get(std::string_view name) const;
    bool has(std::string_view name) const;

    // Empty when this client can answer the challenge, else why not (no nonce or realm, an
    // algorithm other than MD5, a qop list without "auth").
    std::string unsupportedBecause() const;
    // The server offered qop "auth"; without qop the answer takes the form without nc and cnonce.
    bool offersQopAuth() const;
    // The nonce was outdated, not the credentials.
    bool isStale() const;

    // The directives of the Authorization value, one line:
    // username, realm, nonce, uri, qop, nc, cnonce, response, opaque, algorithm.
    std::string answer(const std::string& method, const std::string& uri, const std::string& user,
                       const std::string& password, const std::string& cnonce, unsigned nonceCount) const;

private:
    std::vector<std::pair<std::string, std::string>> directives_; // names in lower case
};
