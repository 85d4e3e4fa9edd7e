#pragma once

// Takes bytes towards the stream of a tunnel connection.
class TunnelSender {
public:
    virtual ~TunnelSender() = default;
    // True when every byte was written at once. lengthBytesSet: the data already carries its
    // frame's length prefix, so a framing layer writes it as it is. False is followed by
    // connIsCongested to the connection's listener (see there for what became of the bytes);
    // send nothing more until connIsReady.
    virtual bool sendToConn(const char* data, int length, bool lengthBytesSet) = 0;
};
