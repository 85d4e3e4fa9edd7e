/*
 * Picks out of a response's header lines what decides how its body is read. take() compares each
 * name, ignoring case, and stores the value, trimmed and lower-cased except for the content type;
 * its result tells the caller whether that line is usable. Other headers are accepted and ignored.
 */
#include "proxy/HttpResponseHead.h"

#include "util/StringUtil.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace {

const char* const BLANKS = " \t";

std::optional<unsigned long> decimal(const std::string& text)
{
    // An empty text, a sign or a list such as "5, 5" is no number.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    const unsigned long largest = std::numeric_limits<unsigned long>::max();
    unsigned long value = 0;
    for (char digit : text) {
        const unsigned long d = static_cast<unsigned long>(digit - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap round to a small length:
        // with a largest value of 4294967295, 429496729 followed by 6 exceeds (4294967295 - 6) /
        // 10 = 429496728 and yields the largest.
        if (value > (largest - d) / 10)
            return largest;
        value = value * 10 + d;
    }
    return value;
}

} // namespace

std::string HttpResponseHead::normalised(const std::string& value)
{
    const std::string::size_type first = value.find_first_not_of(BLANKS);
    if (first == std::string::npos)
        return "";
    const std::string::size_type last = value.find_last_not_of(BLANKS);
    return StringUtil::toLower(value.substr(first, last - first + 1));
}

bool HttpResponseHead::take(const std::string& name, const std::string& value)
{
    if (StringUtil::equalsIgnoreCase(name, "Content-Length")) {
        contentLength_ = decimal(normalised(value));
        return contentLength_.has_value();
    }
    if (StringUtil::equalsIgnoreCase(name, "Content-Type"))
        contentType_ = value;
    else if (StringUtil::equalsIgnoreCase(name, "Transfer-Encoding"))
        return takeTransferEncoding(normalised(value));
    else if (StringUtil::equalsIgnoreCase(name, "Content-Encoding"))
        contentEncoding_ = normalised(value);
    return true;
}

bool HttpResponseHead::takeTransferEncoding(const std::string& coding)
{
    // Only chunking is undone here: a body with another coding on top would reach the PAC engine
    // still coded.
    chunked_ = coding == "chunked";
    if (chunked_ || coding.empty() || coding == "identity")
        return true;
    unsupportedTransferEncoding_ = coding;
    return false;
}
