#include "tunnel/base/HeaderSecretMask.h"

#include "util/StringUtil.h"

namespace {
const std::string AUTHORIZATION = "proxy-authorization";
const std::string AUTHENTICATE = "-authenticate";
const std::string CHALLENGE_HEADER = "Proxy-Authenticate: ";
// Schemes whose challenge carries a connection-bound token.
const std::string TOKEN_SCHEMES[] = {"ntlm", "negotiate"};
const char* const BLANKS = " \t";
// A line head this long without a header name is body text.
const size_t MAX_HEAD = 64;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isPrefixIgnoringCase(const std::string& part, const std::string& whole)
{
    return part.size() <= whole.size() && StringUtil::equalsIgnoreCase(part, whole.substr(0, part.size()));
}

bool endsWithIgnoringCase(const std::string& whole, const std::string& end)
{
    return whole.size() >= end.size() && StringUtil::equalsIgnoreCase(whole.substr(whole.size() - end.size()), end);
}

enum class Challenge { UNDECIDED, TOKEN_NEXT, PLAIN };

// What the start of a challenge value says: a token scheme and its blank are complete (the
// token comes next), it may still become one, or it is something else.
Challenge readChallenge(const std::string& start)
{
    for (const std::string& scheme : TOKEN_SCHEMES) {
        if (isPrefixIgnoringCase(start, scheme))
            return Challenge::UNDECIDED;
        if (start.size() == scheme.size() + 1 && isBlank(start.back()) && isPrefixIgnoringCase(scheme, start))
            return Challenge::TOKEN_NEXT;
    }
    return Challenge::PLAIN;
}
} // namespace

const char* const HeaderSecretMask::MASK = "*****";

std::string HeaderSecretMask::maskText(const std::string& text)
{
    HeaderSecretMask mask;
    return mask.mask(text.data(), static_cast<int>(text.size()));
}

std::string HeaderSecretMask::maskChallenge(const std::string& value)
{
    return maskText(CHALLENGE_HEADER + value).substr(CHALLENGE_HEADER.size());
}

std::string HeaderSecretMask::mask(const char* data, int length)
{
    std::string out;
    out.reserve(static_cast<size_t>(length > 0 ? length : 0));
    for (int i = 0; i < length; ++i) {
        const char c = data[i];
        if (c == '\r' || c == '\n') {
            out += c;
            head_.clear();
            mode_ = Mode::HEAD;
        } else if (mode_ == Mode::PLAIN) {
            out += c;
        } else if (mode_ == Mode::HEAD) {
            out += c;
            head_ += c;
            decide(out);
        }
    }
    return out;
}

// Called after each byte of a line head: settles the line as plain or secret once enough of it
// is known, and writes the mask where the secret begins.
void HeaderSecretMask::decide(std::string& out)
{
    const size_t colon = head_.find(':');
    if (colon == std::string::npos) {
        if (head_.size() > MAX_HEAD)
            mode_ = Mode::PLAIN;
        return;
    }
    std::string name = head_.substr(0, colon);
    StringUtil::trimAll(name);
    if (StringUtil::equalsIgnoreCase(name, AUTHORIZATION)) {
        out += ' ';
        out += MASK;
        mode_ = Mode::SECRET;
    } else if (endsWithIgnoringCase(name, AUTHENTICATE)) {
        decideChallenge(colon + 1, out);
    } else {
        mode_ = Mode::PLAIN;
    }
}

void HeaderSecretMask::decideChallenge(size_t valueFrom, std::string& out)
{
    const size_t valueStart = head_.find_first_not_of(BLANKS, valueFrom);
    if (valueStart == std::string::npos)
        return;
    switch (readChallenge(head_.substr(valueStart))) {
    case Challenge::UNDECIDED:
        return;
    case Challenge::TOKEN_NEXT:
        out += MASK;
        mode_ = Mode::SECRET;
        return;
    case Challenge::PLAIN:
        mode_ = Mode::PLAIN;
        return;
    }
}
