#pragma once

#include <string>

class SslConnection;

// Receives data and the loss of an SslConnection, on the reactor thread. The connection may be
// deleted from inside any of these calls.
class SslConnectionListener {
public:
    virtual ~SslConnectionListener() = default;
    // Clear bytes in the plain phase, decrypted bytes afterwards; valid only during the call.
    virtual void onInput(SslConnection* connection, char* data, int length) = 0;
    virtual void onHandshakeReady(SslConnection* connection) = 0;
    // Every byte kept by a refused send has been written; sending may go on.
    virtual void onResumed(SslConnection* connection) = 0;
    virtual void onConnectionLost(SslConnection* connection, std::string reason) = 0;
};
