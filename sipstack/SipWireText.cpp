/*
 * Works on the raw text of SIP messages, line by line, without building a parsed message. It finds
 * where the body begins, drops Content-Length, lists headers with folded lines joined, checks a
 * status code and compares two header blocks regardless of the order of differently named headers.
 * The functions keep no state between calls. The comparison expects header text without the blank
 * line, which is what the first position from splitAtBody cuts off.
 */
#include "sipstack/SipWireText.h"

#include "sipstack/OsipSupport.h"

#include <algorithm>

namespace sipstack {

namespace {

// Both views point into the caller's text and are valid only as long as it is.
struct NamedLine {
    std::string_view name;
    std::string_view line;
};

// The header lines after the start line, in order of name (without case) and then of place;
// nullopt for a line sameLinesByName does not compare.
std::optional<std::vector<NamedLine>> linesByName(std::string_view headers)
{
    std::vector<NamedLine> lines;
    std::size_t start = headers.find('\n') + 1;
    while (start < headers.size()) {
        // One past the newline, or the end of the text when the last line has none: with 20
        // characters and no newline left, 19 + 1 gives 20.
        const std::size_t end = std::min(headers.find('\n', start), headers.size() - 1) + 1;
        const std::string_view line = headers.substr(start, end - start);
        start = end;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t') {
            return std::nullopt;
        }
        const std::string_view name = Osip::trimmed(line.substr(0, colon));
        // One-letter names are compact forms, which would sort apart from their long names ("v"
        // and "Via"), so such text is not compared at all.
        if (name.size() < 2) {
            return std::nullopt;
        }
        if (!SipWireText::isContentLength(name)) {
            lines.push_back(NamedLine{name, line});
        }
    }
    // Stable, because the order of lines with the same name carries meaning, as with several Via
    // lines.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const NamedLine& a, const NamedLine& b) { return Osip::lessNoCase(a.name, b.name); });
    return lines;
}

bool sameLines(const std::vector<NamedLine>& lines, const std::vector<NamedLine>& otherLines)
{
    // Whole lines must match, spacing and line ending included: "To: x" and "to: x" sort together
    // but are not the same.
    return std::equal(lines.begin(), lines.end(), otherLines.begin(), otherLines.end(),
                      [](const NamedLine& a, const NamedLine& b) { return a.line == b.line; });
}

std::string_view startLine(std::string_view headers)
{
    return headers.substr(0, headers.find('\n'));
}

} // namespace

std::optional<std::pair<std::size_t, std::size_t>> SipWireText::splitAtBody(std::string_view text)
{
    const std::size_t crlf = text.find("\r\n\r\n");
    const std::size_t lf = text.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos) {
        return std::nullopt;
    }
    // The earlier blank line wins. The first number ends the headers with their last line ending,
    // the second starts the body: "A\r\n\r\nB" gives 3 and 5, "A\n\nB" gives 2 and 3.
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
        // A folded line leaves the skipping flag alone and so shares the fate of its header: a
        // continuation of Content-Length goes with it. The start line, at 0, is kept whatever it
        // contains.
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
    // Room for three characters after the space: "SIP/2.0 200" has its space at 7 and just the 11
    // characters needed.
    if (space == std::string_view::npos || text.size() < space + 4) {
        return false;
    }
    const std::string_view code = text.substr(space + 1, 3);
    // Text that ends right after the code counts as a line end, while in "2000" the fourth digit
    // makes the check fail.
    const char after = text.size() > space + 4 ? text[space + 4] : '\r';
    return Osip::number(code, 699) && code[0] != '0' && (after == ' ' || after == '\r' || after == '\n');
}

std::vector<SipWireText::HeaderLine> SipWireText::headerLines(std::string_view headerText)
{
    std::vector<HeaderLine> lines;
    std::size_t start = headerText.find('\n');
    // Starting at the first newline skips the start line; text without a newline yields no
    // headers.
    while (start != std::string_view::npos && start < headerText.size()) {
        ++start;
        const std::size_t end = std::min(headerText.find('\n', start), headerText.size());
        const std::string_view line = headerText.substr(start, end - start);
        const std::size_t colon = line.find(':');
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            // A continuation before the first header has nothing to join and is dropped.
            if (!lines.empty()) {
                lines.back().value.append(" ").append(Osip::trim(line));
            }
        } else if (colon != std::string_view::npos) {
            lines.push_back(HeaderLine{Osip::trim(line.substr(0, colon)), Osip::trim(line.substr(colon + 1))});
        }
        start = end;
    }
    for (HeaderLine& line : lines) {
        // Trimmed again for a header whose value starts on the folded line: an empty value plus "
        // " and "x" would keep the space in front.
        line.value = Osip::trim(line.value);
    }
    return lines;
}

bool SipWireText::sameLinesByName(std::string_view headers, std::string_view otherHeaders)
{
    if (startLine(headers) != startLine(otherHeaders)) {
        return false;
    }
    const std::optional<std::vector<NamedLine>> lines = linesByName(headers);
    const std::optional<std::vector<NamedLine>> otherLines = linesByName(otherHeaders);
    // False also when either text could not be compared, so it does not prove that the headers
    // differ.
    return lines && otherLines && sameLines(*lines, *otherLines);
}

} // namespace sipstack
