#pragma once

class ConnectError;

// What the owner of a reconnecting TCP client is told, on the engine thread: from the reactor,
// except onCongested, which comes inside the refused send. The owner may close and delete the
// client inside any of these calls.
class TcpClientListener {
public:
    virtual ~TcpClientListener() = default;
    // A connect failed (TCP_CONN_FAILED); once in the client's life, even when it reconnects.
    virtual void onConnFailed(ConnectError* error) = 0;
    virtual void onConnUp() = 0;
    // A connection that was up is gone (TCP_LOST).
    virtual void onConnDown(ConnectError* error) = 0;
    // The bytes are valid only during the call.
    virtual void onInput(char* data, int length) = 0;
    // A send was refused: nothing of it was taken.
    virtual void onCongested() = 0;
    // What a refused send left behind has gone out: sending may go on.
    virtual void onResumed() = 0;
};
