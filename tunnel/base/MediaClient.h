#pragma once

#include "tunnel/base/ClientBase.h"
#include "tunnel/base/TcpParserListener.h"
#include "tunnel/base/TcpParserSender.h"
#include "util/NextPass.h"

#include <string>

// The hello phase of a media leg, and afterwards the leg itself: it greets the media engine with
// the leg id and the challenge and counts as connected on the next pass, without a reply. The
// media path adds no copy: getSender gives the raw connection's sender, and received frames go
// up with their length bytes in place. It leaves starting the raw connection to its user.
class MediaClient : public ClientBase, public TcpParserListener, public TcpParserSender {
public:
    static const int HELLO_LENGTH = 4;

    // legId, challenge: 0 to 65535.
    MediaClient(std::string name, ConnectionControl* control, TunnelConnection* connection, int legId, int challenge);
    ~MediaClient() override;

    void begin() override;
    std::string toString() const override { return "MediaClient"; }

    bool sendToConn(const char* data, int length, bool lengthBytesSet) override;
    void receiveFromConn(char* data, int length) override;
    void receive(char* frame, int length) override;
    void connIsDown(ConnectError* error) override;

private:
    bool sendHello();
    void reportHello();

    const int legId_;
    const int challenge_;
    bool helloSent_ = false;
    // The hello's outcome, reported from the next pass, never from inside begin().
    NextPass helloReport_{nullptr, [this] { reportHello(); }, "TunnelClient.MediaConnect"};
};
