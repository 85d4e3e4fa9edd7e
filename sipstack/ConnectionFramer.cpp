/*
 * Cuts received bytes into SIP messages, out of a growing stream buffer or out of one datagram. On
 * a stream, append adds bytes and next is called until it stops giving messages: it skips line
 * ends, measures the head and hands out a view once head and body are both there. Both paths share
 * measureHead, which judges the start line, finds the empty line and reads Content-Length. A
 * stream view points into the buffer, so it must be used before the next append.
 */
#include "sipstack/ConnectionFramer.h"

#include "sipstack/OsipSupport.h"
#include "sipstack/SipWireText.h"

#include <algorithm>
#include <optional>

namespace sipstack {

namespace {

constexpr std::string_view sipVersion = "SIP/2.0";
// The empty line is found from this many bytes before where the last search ended.
constexpr std::size_t emptyLineOverlap = 3;

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && Osip::equalsNoCase(text.substr(0, prefix.size()), prefix);
}

bool endsWithNoCase(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && Osip::equalsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

std::string tooLong(std::size_t maxMessageSize)
{
    return "message longer than " + std::to_string(maxMessageSize) + " bytes";
}

} // namespace

ConnectionFramer::ConnectionFramer(std::size_t maxMessageSize) : maxMessageSize_(maxMessageSize) {}

ConnectionFramer::Frame ConnectionFramer::measureDatagram(std::string_view datagram, std::size_t maxMessageSize)
{
    const std::string_view text = datagram.substr(skipLineEnds(datagram));
    if (text.empty()) {
        return Frame{Status::NEED_MORE, {}, {}};
    }
    if (text.size() > maxMessageSize) {
        return Frame{Status::BAD, {}, tooLong(maxMessageSize)};
    }
    std::size_t searchFrom = 0;
    Head head = measureHead(text, searchFrom, maxMessageSize);
    // No later bytes can complete a datagram, so a head without its empty line is final here,
    // where next() would wait.
    if (head.status == Status::NEED_MORE) {
        return Frame{Status::BAD, {}, "no empty line after the headers"};
    }
    if (head.status == Status::BAD) {
        return Frame{Status::BAD, {}, head.reason};
    }
    // Without Content-Length the body runs to the end of the datagram; with it, bytes past the
    // stated length are left off. For a head of 300 bytes in a datagram of 500, a length of 150
    // gives a message of 450 bytes and 201 is refused.
    const std::size_t bodyLength = head.length.value_or(text.size() - head.bodyStart);
    if (bodyLength > text.size() - head.bodyStart) {
        return Frame{Status::BAD, {}, "Content-Length " + std::to_string(bodyLength) + " beyond the datagram"};
    }
    return Frame{Status::MESSAGE, text.substr(0, head.bodyStart + bodyLength), {}};
}

void ConnectionFramer::append(const char* data, std::size_t length)
{
    // Shifts the buffer, but searchFrom_ stays right: it counts from the start of the message, not
    // of the buffer.
    compact();
    buffer_.append(data, length);
    lineEndsInLastAppend_ = 0;
}

ConnectionFramer::Frame ConnectionFramer::next()
{
    std::string_view text = std::string_view(buffer_).substr(start_);
    const std::size_t lineEnds = skipLineEnds(text);
    // Line ends are used up even when nothing follows them, so holdsPartialMessage() is false
    // after a bare keep-alive.
    start_ += lineEnds;
    lineEndsInLastAppend_ += lineEnds;
    text.remove_prefix(lineEnds);
    if (text.empty()) {
        return Frame{Status::NEED_MORE, {}, {}};
    }
    Head head = measureHead(text, searchFrom_, maxMessageSize_);
    if (head.status != Status::MESSAGE) {
        return Frame{head.status, {}, head.reason};
    }
    // On a stream nothing else tells where the body ends and the next message starts.
    if (!head.length) {
        return Frame{Status::BAD, {}, "no Content-Length"};
    }
    // measureHead has refused any bodyStart above the maximum, so the subtraction cannot wrap and
    // the sum below stays within the maximum. With a maximum of 1000 and a head of 300, a length
    // of 700 passes and 701 is refused before its body arrives.
    if (*head.length > maxMessageSize_ - head.bodyStart) {
        return Frame{Status::BAD, {}, tooLong(maxMessageSize_)};
    }
    const std::size_t size = head.bodyStart + *head.length;
    if (text.size() < size) {
        return Frame{Status::NEED_MORE, {}, {}};
    }
    start_ += size;
    searchFrom_ = 0;
    return Frame{Status::MESSAGE, text.substr(0, size), {}};
}

ConnectionFramer::Head ConnectionFramer::measureHead(std::string_view text, std::size_t& searchFrom,
                                                     std::size_t maxMessageSize)
{
    // The first line is judged as soon as it is complete, so other protocols are refused without
    // waiting for an empty line.
    const std::size_t firstLineEnd = text.find('\n');
    if (firstLineEnd != std::string_view::npos && !looksLikeStartLine(text.substr(0, firstLineEnd))) {
        return Head{Status::BAD, 0, std::nullopt, "no SIP start line"};
    }
    const auto split = SipWireText::splitAtBody(text.substr(searchFrom));
    if (!split) {
        if (text.size() > maxMessageSize) {
            return Head{Status::BAD, 0, std::nullopt, tooLong(maxMessageSize)};
        }
        // An empty line may be split between two appends. After 100 bytes the next search starts
        // at 97, so a "\r\n\r" at the end still meets its "\n".
        searchFrom = std::max(searchFrom, text.size() - std::min(text.size(), emptyLineOverlap));
        return Head{Status::NEED_MORE, 0, std::nullopt, {}};
    }
    const std::size_t headEnd = searchFrom + split->first;
    const std::size_t bodyStart = searchFrom + split->second;
    if (bodyStart > maxMessageSize) {
        return Head{Status::BAD, 0, std::nullopt, tooLong(maxMessageSize)};
    }
    std::optional<unsigned long> length;
    for (const SipWireText::HeaderLine& line : SipWireText::headerLines(text.substr(0, headEnd))) {
        if (!SipWireText::isContentLength(line.name)) {
            continue;
        }
        if (length) {
            return Head{Status::BAD, 0, std::nullopt, "more than one Content-Length"};
        }
        length = Osip::number(line.value, 0xffffffffUL);
        if (!length) {
            return Head{Status::BAD, 0, std::nullopt, "bad Content-Length: " + line.value};
        }
    }
    return Head{Status::MESSAGE, bodyStart, length, {}};
}

bool ConnectionFramer::looksLikeStartLine(std::string_view line)
{
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    if (startsWithNoCase(line, sipVersion)) {
        return line.size() > sipVersion.size() && line[sipVersion.size()] == ' ';
    }
    // Method, Request-URI, version.
    const std::size_t firstSpace = line.find(' ');
    // The size check demands at least one character between the two spaces: "A b SIP/2.0" has 11
    // characters, more than 1 + 1 + 8, while "A  SIP/2.0" has just 10 and fails.
    return firstSpace != std::string_view::npos && firstSpace > 0 && endsWithNoCase(line, " SIP/2.0") &&
           line.size() > firstSpace + 1 + std::string_view(" SIP/2.0").size();
}

std::size_t ConnectionFramer::skipLineEnds(std::string_view text)
{
    // When the text is all line ends the search gives npos, which min turns into the whole size.
    return std::min(text.find_first_not_of("\r\n"), text.size());
}

void ConnectionFramer::compact()
{
    buffer_.erase(0, start_);
    start_ = 0;
}

} // namespace sipstack
