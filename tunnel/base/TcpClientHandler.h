#pragma once

class DataReceiver;

// What the owner of a reconnecting TCP client does with it. Engine thread only.
class TcpClientHandler {
public:
    virtual ~TcpClientHandler() = default;
    // Resumes reading; without a connection the request waits for the next one (false).
    virtual bool start() = 0;
    // Pauses reading; a loss afterwards is not reported.
    virtual void stop() = 0;
    // Nothing is reported afterwards.
    virtual void close() = 0;
    // True when the bytes were taken; otherwise onCongested follows at once.
    virtual bool send(const char* data, int length) = 0;
    // The TLS client handshake of a connection handed over in its clear phase.
    virtual bool startHandshake() = 0;
    // Input goes to the receiver instead of the listener while one is set (null: the listener).
    virtual void setReceiver(DataReceiver* receiver) = 0;
};
