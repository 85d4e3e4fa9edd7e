#include "tunnel/base/HttpParser.h"

#include "util/StringUtil.h"
#include "util/TraceFunctor.h"

#include <algorithm>
#include <limits>

const std::string HttpParser::CLASSNAME = "TcpParser.HttpParser";

namespace {

const std::string_view CRLF = "\r\n";
const std::string_view END_OF_HEADER = "\r\n\r\n";
const std::string_view CONTENT_LENGTH = "Content-Length";

bool isContentLength(std::string_view line)
{
    return line.size() > CONTENT_LENGTH.size() && line[CONTENT_LENGTH.size()] == ':' &&
           StringUtil::strnicmp(line.data(), CONTENT_LENGTH.data(), CONTENT_LENGTH.size()) == 0;
}

// The status line's code is 2xx.
bool isSuccess(std::string_view header)
{
    const size_t space = header.find(' ');
    return space != std::string_view::npos && space + 1 < header.size() && header[space + 1] == '2';
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Digits only, blanks around them allowed; nullopt for anything else or a value beyond int.
std::optional<long long> decimalValue(std::string_view text)
{
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
        if (value > std::numeric_limits<int>::max()) {
            return std::nullopt;
        }
    }
    return value;
}

} // namespace

HttpParser::HttpParser() : TcpParserBase(BUFFER_SIZE) {}

bool HttpParser::send(const char* data, int length, bool)
{
    return passToSender(data, length);
}

void HttpParser::doReceive(char* data, int length)
{
    if (length < 1) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "doReceive", logId(), "No bytes received");
        return;
    }
    collect(data, length);
}

int HttpParser::completeFrame()
{
    if (frameSize_ == 0) {
        frameSize_ = frameSizeFromHeader();
        if (frameSize_ == 0) {
            return 0;
        }
    }
    if (frameSize_ > buffered().stored()) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "completeFrame", logId(), "Did not get whole body, wait for more");
        return 0;
    }
    // The reply leaves the buffer: the next one is searched from its own start.
    const int size = frameSize_;
    frameSize_ = 0;
    searchFrom_ = 0;
    return size;
}

// Only the bytes that arrived since the last search are searched (and the few before them that
// may begin the end of the header), so a header that trickles in costs no more than one in a piece.
int HttpParser::frameSizeFromHeader()
{
    const int stored = buffered().stored();
    if (stored < MIN_READABLE) {
        return 0;
    }
    const int markSize = static_cast<int>(END_OF_HEADER.size());
    bytesExamined_ += stored - searchFrom_;
    const int found = buffered().find(END_OF_HEADER.data(), searchFrom_, markSize);
    if (found < 0) {
        searchFrom_ = std::max(0, stored - markSize + 1);
        VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "completeFrame", logId(), "Did not find end-of-msg, wait for more");
        return 0;
    }
    const int headerSize = searchFrom_ + found + markSize;
    bytesExamined_ += headerSize;
    buffered().peek(0, headerSize, scratch());
    const std::string_view header(scratch(), headerSize);
    // A 2xx answer to CONNECT has no body, whatever its header says: the tunnel starts here.
    const std::optional<long long> body = isSuccess(header) ? 0 : bodySize(header);
    if (!body || !fitsBuffer(headerSize + *body)) {
        return 0;
    }
    return headerSize + static_cast<int>(*body);
}

std::optional<long long> HttpParser::bodySize(std::string_view header)
{
    std::optional<long long> declared;
    // The status line carries no field.
    for (size_t start = header.find(CRLF); start != std::string_view::npos;) {
        start += CRLF.size();
        const size_t end = header.find(CRLF, start);
        if (end == std::string_view::npos) {
            break;
        }
        const std::string_view line = header.substr(start, end - start);
        start = end;
        if (!isContentLength(line)) {
            continue;
        }
        const std::optional<long long> value = decimalValue(line.substr(CONTENT_LENGTH.size() + 1));
        if (!value || (declared && *declared != *value)) {
            fail("ERROR: ILLEGAL CONTENT-LENGTH, " + StringUtil::toPrintString(line.data(), line.size()));
            return std::nullopt;
        }
        declared = value;
    }
    return declared.value_or(0);
}

void HttpParser::deliverFrame(char* frame, int length)
{
    deliver(frame, length);
}
