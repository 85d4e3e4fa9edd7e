#pragma once

#include <string>

// Receives the pieces of an HTTP response as HttpResponseParser finds them, inside its parse().
class HttpParserCallback {
public:
    virtual ~HttpParserCallback() = default;
    virtual void firstLine(std::string line) = 0;
    // A header line "name: value".
    virtual void parsedLine(std::string name, std::string value) = 0;
    // A header line without a colon.
    virtual void parsedLine(std::string line) = 0;
    // Body bytes, valid only during the call; the length may be 0.
    virtual void gotContent(char* data, unsigned long length) = 0;
};
