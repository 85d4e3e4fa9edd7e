#pragma once

#include <string>

// Hides what an HTTP exchange with a proxy must never show in a trace: the value of every
// Proxy-Authorization header, and the token of an NTLM or Negotiate challenge in any
// *-Authenticate header (names and schemes in any letter case, blanks or tabs as separators),
// each written as "*****". It reads one byte stream in chunks of any size, so a header split over
// two chunks is still hidden; use one per stream direction.
class HeaderSecretMask {
public:
    static const char* const MASK;

    // The chunk as it may be traced.
    std::string mask(const char* data, int length);
    // A whole text, with a mask of its own.
    static std::string maskText(const std::string& text);
    // One challenge, the value of a *-Authenticate header.
    static std::string maskChallenge(const std::string& value);

private:
    enum class Mode { HEAD, PLAIN, SECRET };

    void decide(std::string& out);
    void decideChallenge(size_t valueFrom, std::string& out);

    // The current line up to the point where it is known whether it carries a secret.
    std::string head_;
    Mode mode_ = Mode::HEAD;
};
