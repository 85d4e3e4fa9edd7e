#pragma once

#include "tunnel/base/ClientBase.h"
#include "tunnel/base/TcpParserListener.h"
#include "tunnel/base/TcpParserSender.h"
#include "util/NextPass.h"

// The established control tunnel: messages in simple frames. Every message sent passes through
// this layer (getSender gives the layer), and each received frame goes up without its length.
// It has no control: once handed over, everything goes to its listener.
class MessageClient : public ClientBase, public TcpParserListener, public TcpParserSender {
public:
    explicit MessageClient(TunnelConnection* connection);
    ~MessageClient() override;

    void begin() override;
    std::string toString() const override { return "MessageClient"; }

    // lengthBytesSet false: framed first. A message too long for a frame is refused, and the
    // connection is reported lost from the next pass: the stream cannot carry it.
    bool sendToConn(const char* data, int length, bool lengthBytesSet) override;
    void receiveFromConn(char* data, int length) override;
    void receive(char* frame, int length) override;

private:
    NextPass unframableReport_{nullptr, [this] { streamBroken(); }, "TunnelClient.MessageClient.Unframable"};
};
