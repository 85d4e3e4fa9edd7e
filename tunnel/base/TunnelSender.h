#pragma once

#include <cstddef>

// Takes bytes towards the stream of a tunnel connection.
class TunnelSender {
public:
    virtual ~TunnelSender() = default;
    // True when every byte was written at once. lengthBytesSet: the data already carries its
    // frame's length prefix, so a framing layer writes it as it is. False is followed by
    // connIsCongested to the connection's listener (see there for what became of the bytes);
    // send nothing more until connIsReady.
    virtual bool sendToConn(const char* data, int length, bool lengthBytesSet) = 0;
    // Bytes taken but not written yet, kept while the connection is congested, and the most the
    // sender keeps before it refuses: what its users admit new work by. 0 and 0 for a sender that
    // keeps nothing of its own.
    virtual std::size_t keptBytes() const { return 0; }
    virtual std::size_t keptLimit() const { return 0; }
};
