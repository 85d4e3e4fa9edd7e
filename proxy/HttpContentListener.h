#pragma once

#include <string>

// Receives the outcome of one PAC script fetch. Every fetch a getter starts ends in exactly one
// of: onInput calls of which the last says complete, one connectionRejected, one
// connectionFailed. Called from the getter's reactor callbacks; the receiver must not delete
// the getter inside them.
class HttpContentListener {
public:
    virtual void connectionFailed(std::string reason) = 0;
    // The server answered with a status the getter does not accept.
    virtual void connectionRejected(int code, std::string text) = 0;
    // The bytes are valid only during the call.
    virtual void onInput(std::string contentType, const char* data, unsigned long length, bool complete) = 0;
    virtual ~HttpContentListener() = default;
};
