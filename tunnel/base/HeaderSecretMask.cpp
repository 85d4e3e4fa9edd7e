#include "tunnel/base/HeaderSecretMask.h"

#include "util/StringUtil.h"

namespace {
const std::string AUTHORIZATION = "proxy-authorization";
const std::string AUTHENTICATE = "proxy-authenticate";
const std::string NTLM_SCHEME = "ntlm ";
// A line head this long without a header name is body text.
const size_t MAX_HEAD = 64;

bool isPrefixIgnoringCase(const std::string& part, const std::string& whole)
{
    return part.size() <= whole.size() && StringUtil::equalsIgnoreCase(part, whole.substr(0, part.size()));
}
} // namespace

const char* const HeaderSecretMask::MASK = "*****";

std::string HeaderSecretMask::maskText(const std::string& text)
{
    HeaderSecretMask mask;
    return mask.mask(text.data(), static_cast<int>(text.size()));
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
        return;
    }
    if (!StringUtil::equalsIgnoreCase(name, AUTHENTICATE)) {
        mode_ = Mode::PLAIN;
        return;
    }
    const size_t valueStart = head_.find_first_not_of(' ', colon + 1);
    if (valueStart == std::string::npos)
        return;
    const std::string value = head_.substr(valueStart);
    if (!isPrefixIgnoringCase(value, NTLM_SCHEME)) {
        mode_ = Mode::PLAIN;
    } else if (value.size() == NTLM_SCHEME.size()) {
        out += MASK;
        mode_ = Mode::SECRET;
    }
}
