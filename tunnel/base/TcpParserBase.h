#pragma once

#include "tunnel/base/TcpParser.h"
#include "util/ByteBuffer.h"
#include "util/DeferredRelease.h"

#include <memory>
#include <string>

class TcpParserErrorListener;

// What the three framings share: the settings, reference counting, the receive buffer in which
// incomplete frames wait, delivery to the listener, and the broken-stream report.
//
// A listener that also derives from TcpParserErrorListener is told when the stream cannot be
// framed (see there). Delivery stops for good when the stream breaks or when the last owner
// reference is dropped, also in the middle of a chunk: a listener whose owner closed the parser
// inside a delivery receives nothing more.
class TcpParserBase : public TcpParser {
public:
    TcpParserBase(const TcpParserBase&) = delete;
    TcpParserBase& operator=(const TcpParserBase&) = delete;

    void setLogId(std::string logId) override;
    void setListener(TcpParserListener* listener) override;
    void setSender(TcpParserSender* sender) override;
    void setForwardLengthBytes(bool forward) override;
    void receive(char* data, int length) override;
    void ref() override;
    void close() override;

protected:
    // The receive buffer starts with bufferSize bytes; a frame up to largestFrame bytes that
    // arrives in pieces enlarges it to largestFrame once, for the parser's life. Larger frames
    // break the stream.
    explicit TcpParserBase(int bufferSize, int largestFrame = 0);
    ~TcpParserBase() override;

    // The framing proper: called by receive() with at least a reference of its own held.
    virtual void doReceive(char* data, int length) = 0;
    // Size of the whole frame at the front of the receive buffer, 0 while it is incomplete or
    // after fail().
    virtual int completeFrame() = 0;
    // Hands one whole frame, framing included, on through deliver().
    virtual void deliverFrame(char* frame, int length) = 0;

    // Appends the bytes to the receive buffer, in pieces where they do not fit at once, and
    // delivers every frame that completes. A full buffer without a whole frame breaks the stream.
    void collect(const char* data, int length);
    void deliver(char* frame, int length);
    // Breaks the stream: logged, reported to an error listener, nothing delivered afterwards.
    void fail(const std::string& reason);
    // False when the frame can never complete in the receive buffer; the stream is then broken.
    // A frame the buffer could hold only once enlarged enlarges it.
    [[nodiscard]] bool fitsBuffer(long long frameSize);
    // Delivery has ended: the stream broke or every owner let go.
    bool stopped() const;
    bool passToSender(const char* data, int length);
    // One allocation: the head and the data in one frame for the sender.
    bool sendWithHead(const char* head, int headSize, const char* data, int length);
    static void putBigEndian(unsigned int value, int size, char* out);

    bool forwardLengthBytes() const { return forwardLengthBytes_; }
    const std::string& logId() const { return logId_; }
    const ByteBuffer& buffered() const { return *received_; }
    // Room for a copy of the whole receive buffer and a terminating zero (ByteBuffer::peek).
    char* scratch() const { return scratch_.get(); }

private:
    void deliverBufferedFrames();
    // The receive and scratch buffers at the size of the largest frame, the bytes kept.
    void enlarge();

    static const std::string CLASSNAME;

    std::string logId_;
    TcpParserSender* sender_ = nullptr;
    TcpParserListener* listener_ = nullptr;
    TcpParserErrorListener* errorListener_ = nullptr;
    bool forwardLengthBytes_ = false;
    // Owner references (creation and ref()). A receive() on the stack holds the object apart
    // from them, so that closing the last owner reference stops delivery at once.
    int references_ = 1;
    DeferredRelease release_{[this] { delete this; }};
    bool broken_ = false;
    const int largestFrame_;
    std::unique_ptr<ByteBuffer> received_;
    std::unique_ptr<char[]> scratch_;
};
