#pragma once

#include <string>

class TcpParserListener;
class TcpParserSender;

// Cuts a tunnel byte stream into whole frames and frames outgoing messages. Reference counted:
// created with one reference, released with close(), never deleted directly; receive() holds a
// reference of its own while it delivers, so the owner may close it from inside a delivery.
// Engine thread only.
class TcpParser {
public:
    virtual void setLogId(std::string logId) = 0;
    virtual void setListener(TcpParserListener* listener) = 0;
    virtual void setSender(TcpParserSender* sender) = 0;
    // Simple frames only: deliver each frame with its two length bytes in front.
    virtual void setForwardLengthBytes(bool forward) = 0;
    // Frames one message and hands it to the sender; the sender's answer, false without one.
    virtual bool send(const char* data, int length, bool lengthBytesSet) = 0;
    // Received bytes in stream order, any chunking.
    virtual void receive(char* data, int length) = 0;
    virtual void ref() = 0;
    virtual void close() = 0;

protected:
    virtual ~TcpParser() = default;
};
