/*
 * Cuts a byte stream into lines and passes them on, moving from status line to header to body.
 * parse() looks for line feeds, handOver() joins a line split across chunks with what addToCache()
 * kept, and parseHeaderLine() picks the callback by state. An empty header line switches to the
 * body, after which bytes pass through uncut.
 */
#include "proxy/HttpResponseParser.h"

#include "proxy/HttpParserCallback.h"

#include <cstdlib>
#include <cstring>

const char* const HttpResponseParser::CLASSNAME = "HttpResponseParser";

HttpResponseParser::HttpResponseParser(HttpParserCallback* callback)
    : callback_(callback),
      state_(STATUS_LINE, stateName, {{STATUS_LINE, HEADER}, {HEADER, BODY}}, TGroup::UTIL, CLASSNAME)
{
}

const char* HttpResponseParser::stateName(State s)
{
    static const char* const names[] = {"STATUS_LINE", "HEADER", "BODY"};
    return names[s];
}

void HttpResponseParser::parse(char* data, int length)
{
    // A negative length counts as no bytes, though in the body it still leads to a call with
    // length 0.
    if (length < 0)
        length = 0;
    if (state_.is(BODY)) {
        callback_->gotContent(data, static_cast<unsigned long>(length));
        return;
    }
    char* position = data;
    char* const end = data + length;
    while (position < end) {
        char* lineFeed = static_cast<char*>(std::memchr(position, '\n', static_cast<size_t>(end - position)));
        if (lineFeed == nullptr)
            break;
        handOver(lineFeed, position);
        position = lineFeed + 1;
        // Tested after each line, since line feeds behind the empty line belong to the body.
        if (state_.is(BODY)) {
            callback_->gotContent(position, static_cast<unsigned long>(end - position));
            return;
        }
    }
    // What is left has no line feed yet. It must be appended to a line already pending, since
    // addToCache() replaces what is kept.
    if (pending_)
        pending_->append(position, static_cast<size_t>(end - position));
    else if (position < end)
        addToCache(position, static_cast<unsigned long>(end - position));
}

// The line that ends at `lineEnd`: what is pending, then the bytes from `from`.
void HttpResponseParser::handOver(const char* lineEnd, const char* from)
{
    std::string line = pending_ ? std::move(*pending_) : std::string();
    // Moving the string out leaves the optional filled, so without the reset getRemaining() would
    // still report a line.
    pending_.reset();
    line.append(from, static_cast<size_t>(lineEnd - from));
    parseHeaderLine(std::move(line));
}

void HttpResponseParser::parseHeaderLine(std::string line)
{
    const std::string::size_type carriageReturn = line.find('\r');
    if (carriageReturn != std::string::npos)
        line.erase(carriageReturn, 1);
    switch (state_.get()) {
    case STATUS_LINE:
        state_.moveTo(HEADER);
        callback_->firstLine(std::move(line));
        break;
    case HEADER: {
        if (line.empty()) {
            state_.moveTo(BODY);
            break;
        }
        const std::string::size_type colon = line.find(':');
        if (colon == std::string::npos) {
            callback_->parsedLine(std::move(line));
            break;
        }
        // The blanks after the colon are optional in HTTP: a value is never cut short by their
        // absence, since the length and the transfer coding of the body are read from it.
        const std::string::size_type valueStart = line.find_first_not_of(" \t", colon + 1);
        callback_->parsedLine(line.substr(0, colon), valueStart != std::string::npos ? line.substr(valueStart) : "");
        break;
    }
    case BODY:
        break;
    }
}

void HttpResponseParser::addToCache(const char* data, unsigned long length)
{
    pending_.emplace(data, length);
}

int HttpResponseParser::statusCode(const std::string& statusLine)
{
    // "HTTP/1.1 200 OK" has its first blank at 8, so the three characters from 9 give 200.
    const std::string::size_type blank = statusLine.find(' ');
    const std::string::size_type start = blank == std::string::npos ? 0 : blank + 1;
    return std::atoi(statusLine.substr(start, 3).c_str());
}
