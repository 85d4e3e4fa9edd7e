#pragma once

#include "util/StateMachine.h"

#include <optional>
#include <string>

class HttpParserCallback;

// Reads one HTTP/1.x response as its bytes arrive, in chunks of any size, and hands the status
// line, each header line and the body bytes to its callback. Knows nothing of Content-Length or
// any other header: framing the body is the callback's business. One parser serves one response.
class HttpResponseParser {
public:
    static const char* const CLASSNAME;
    enum State { STATUS_LINE = 0, HEADER = 1, BODY = 2 };
    static const char* stateName(State s);

    explicit HttpResponseParser(HttpParserCallback* callback);
    HttpResponseParser(const HttpResponseParser&) = delete;
    HttpResponseParser& operator=(const HttpResponseParser&) = delete;

    // Body bytes that arrive with the end of the header go out at once (as a call of length 0
    // when none came along); every later chunk goes out whole.
    void parse(char* data, int length);
    // One complete line without its line feed; only its first carriage return is dropped.
    void parseHeaderLine(std::string line);
    // Keeps the bytes as the start of a line whose line feed has not come yet.
    void addToCache(const char* data, unsigned long length);
    // That line so far; null when there is none.
    const std::string* getRemaining() const { return pending_ ? &*pending_ : nullptr; }
    bool inBody() const { return state_.is(BODY); }

    // The decimal value of the three characters after the status line's first blank (the first
    // three when it has none); 0 or less when they are not a number.
    static int statusCode(const std::string& statusLine);

private:
    void handOver(const char* lineEnd, const char* from);

    HttpParserCallback* callback_;
    std::optional<std::string> pending_;
    StateMachine<State> state_;
};
