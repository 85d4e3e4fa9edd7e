#pragma once

#include "tunnel/base/ClientBase.h"
#include "tunnel/base/TcpParserListener.h"
#include "tunnel/base/TcpParserSender.h"
#include "util/NextPass.h"

// The established control tunnel: messages in simple frames. Every message sent passes through
// this layer (getSender gives the layer), and each received frame goes up without its length.
// It has no control: once handed over, everything goes to its listener.
//
// While the connection is congested, frames offered are kept here, in order, up to MAX_BACKLOG
// bytes, and written once it drains; the sender hears true for kept frames. A frame that would
// overflow the backlog is refused alone: the stream stays whole and the connection up (a slow
// reader is no dead one), and the sender fails what the frame carried. The first refusal of a
// congestion is logged, and their count once it drains.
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
    void connIsCongested() override;
    void connIsReady() override;
    std::size_t keptBytes() const override { return backlog_.size(); }
    std::size_t keptLimit() const override { return MAX_BACKLOG; }
    static constexpr size_t MAX_BACKLOG = 256 * 1024;

private:
    bool writeOrKeep(const char* data, int length);
    bool congested_ = false;
    std::string backlog_;
    // Frames refused since the connection congested.
    unsigned long refused_ = 0;
    NextPass unframableReport_{nullptr, [this] { streamBroken(); }, "TunnelClient.MessageClient.Unframable"};
};
