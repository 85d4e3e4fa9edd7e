#include "sipstack/SipWireText.h"

#include "sipstack/OsipSupport.h"

#include <algorithm>

namespace sipstack {

std::optional<std::pair<std::size_t, std::size_t>> SipWireText::splitAtBody(std::string_view text)
{
    const std::size_t crlf = text.find("\r\n\r\n");
    const std::size_t lf = text.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos) {
        return std::nullopt;
    }
    if (lf != std::string_view::npos && (crlf == std::string_view::npos || lf < crlf + 2)) {
        return std::pair{lf + 1, lf + 2};
    }
    return std::pair{crlf + 2, crlf + 4};
}

bool SipWireText::isContentLength(std::string_view name)
{
    return Osip::equalsNoCase(name, "content-length") || Osip::equalsNoCase(name, "l");
}

std::string SipWireText::withoutContentLength(std::string_view headerText)
{
    std::string kept;
    bool skipping = false;
    std::size_t start = 0;
    while (start < headerText.size()) {
        const std::size_t end = std::min(headerText.find('\n', start), headerText.size() - 1) + 1;
        const std::string_view line = headerText.substr(start, end - start);
        const bool folded = start != 0 && (line.front() == ' ' || line.front() == '\t');
        if (!folded) {
            const std::size_t colon = line.find(':');
            skipping =
                start != 0 && colon != std::string_view::npos && isContentLength(Osip::trim(line.substr(0, colon)));
        }
        if (!skipping) {
            kept += line;
        }
        start = end;
    }
    return kept;
}

bool SipWireText::hasThreeDigitStatus(std::string_view text)
{
    while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) {
        text.remove_prefix(1);
    }
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos || text.size() < space + 4) {
        return false;
    }
    const std::string_view code = text.substr(space + 1, 3);
    const char after = text.size() > space + 4 ? text[space + 4] : '\r';
    return Osip::number(code, 699) && code[0] != '0' && (after == ' ' || after == '\r' || after == '\n');
}

std::vector<SipWireText::HeaderLine> SipWireText::headerLines(std::string_view headerText)
{
    std::vector<HeaderLine> lines;
    std::size_t start = headerText.find('\n');
    while (start != std::string_view::npos && start < headerText.size()) {
        ++start;
        const std::size_t end = std::min(headerText.find('\n', start), headerText.size());
        const std::string_view line = headerText.substr(start, end - start);
        const std::size_t colon = line.find(':');
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            if (!lines.empty()) {
                lines.back().value.append(" ").append(Osip::trim(line));
            }
        } else if (colon != std::string_view::npos) {
            lines.push_back(HeaderLine{Osip::trim(line.substr(0, colon)), Osip::trim(line.substr(colon + 1))});
        }
        start = end;
    }
    for (HeaderLine& line : lines) {
        line.value = Osip::trim(line.value);
    }
    return lines;
}

std::vector<std::string> SipWireText::splitTokens(std::string_view value)
{
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (start <= value.size()) {
        const std::size_t comma = value.find(',', start);
        const std::size_t end = comma == std::string_view::npos ? value.size() : comma;
        std::string token = Osip::trim(value.substr(start, end - start));
        if (!token.empty()) {
            tokens.push_back(std::move(token));
        }
        start = end + 1;
    }
    return tokens;
}

} // namespace sipstack
