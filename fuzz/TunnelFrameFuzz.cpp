// libFuzzer target: any bytes as a tunnel stream for the three framing parsers. The first byte
// picks the parser (its value modulo 3), bit 2 the forwarding of length bytes and bits 3 to 5
// the delivery inside which the listener closes the parser (0: never, 7: inside the break
// report); the next two bytes are the sizes of the chunks, taken in turn. Nothing may crash, leak
// or read outside a chunk; the chunked run must deliver what one whole chunk delivers (up to
// the close) and break where it breaks; what a parser sends must come back whole through a
// parser of its kind.

#include "TraceEverything.h"
#include "tunnel/base/ByteParser.h"
#include "tunnel/base/SimpleParser.h"
#include "tunnel/base/TcpParser.h"
#include "tunnel/base/TcpParserErrorListener.h"
#include "tunnel/base/TcpParserFactory.h"
#include "tunnel/base/TcpParserListener.h"
#include "tunnel/base/TcpParserSender.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const int CLOSE_ON_BREAK = 7;

TcpParser* create(int kind)
{
    switch (kind) {
    case 0:
        return TcpParserFactory::createSimpleParser();
    case 1:
        return TcpParserFactory::createBytesParser();
    default:
        return TcpParserFactory::createHttpParser();
    }
}

// The layer around the parser: holds the owner reference and gives it back when told to.
class Layer : public TcpParserListener, public TcpParserErrorListener, public TcpParserSender {
public:
    Layer(int kind, bool forward, int closeAt) : parser_(create(kind)), closeAt_(closeAt)
    {
        parser_->setListener(this);
        parser_->setSender(this);
        parser_->setForwardLengthBytes(forward);
    }
    ~Layer() override
    {
        if (parser_ != nullptr)
            parser_->close();
    }
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    void receive(char* frame, int length) override
    {
        if (parser_ == nullptr)
            std::abort(); // a delivery after the close
        frames.emplace_back(frame, length);
        if (closeAt_ != CLOSE_ON_BREAK && static_cast<int>(frames.size()) == closeAt_)
            closeParser();
    }
    void framingFailed(const std::string&) override
    {
        if (parser_ == nullptr || broken)
            std::abort();
        broken = true;
        if (closeAt_ == CLOSE_ON_BREAK)
            closeParser();
    }
    bool sendToConn(const char* data, int length, bool) override
    {
        sent.append(data, length);
        return true;
    }

    // Each chunk from a buffer of its own size, so that a read past it is caught.
    void feed(const std::uint8_t* data, std::size_t size)
    {
        if (parser_ == nullptr)
            return;
        std::vector<char> chunk(data, data + size);
        parser_->receive(chunk.data(), static_cast<int>(chunk.size()));
    }
    TcpParser* parser() const { return parser_; }

    std::vector<std::string> frames;
    bool broken = false;
    std::string sent;

private:
    void closeParser()
    {
        parser_->close();
        parser_ = nullptr;
    }

    TcpParser* parser_;
    int closeAt_;
};

void checkChunking(int kind, bool forward, int closeAt, const std::uint8_t* sizes, const std::uint8_t* data,
                   std::size_t size)
{
    Layer whole(kind, forward, 0);
    whole.feed(data, size);

    Layer chunked(kind, forward, closeAt);
    for (std::size_t at = 0, turn = 0; at < size; ++turn) {
        const std::size_t length = std::min<std::size_t>(1 + sizes[turn % 2], size - at);
        chunked.feed(data + at, length);
        at += length;
    }
    std::vector<std::string> expected = whole.frames;
    bool breaks = whole.broken;
    if (closeAt > 0 && closeAt != CLOSE_ON_BREAK && expected.size() >= static_cast<std::size_t>(closeAt)) {
        expected.resize(closeAt);
        breaks = false; // closed before
    }
    if (chunked.frames != expected || chunked.broken != breaks)
        std::abort();
}

// Simple and byte frames carry any payload they can frame; HTTP requests pass unchanged.
void checkRoundTrip(int kind, const std::uint8_t* data, std::size_t size)
{
    Layer sender(kind, false, 0);
    const bool accepted = sender.parser()->send(reinterpret_cast<const char*>(data), static_cast<int>(size), false);
    const std::string payload(reinterpret_cast<const char*>(data), size);
    if (kind == 2) {
        if (!accepted || sender.sent != payload)
            std::abort();
        return;
    }
    Layer receiver(kind, false, 0);
    receiver.feed(reinterpret_cast<const std::uint8_t*>(sender.sent.data()), sender.sent.size());
    // A frame is read once a byte follows its head: one more frame's first byte.
    receiver.feed(reinterpret_cast<const std::uint8_t*>("\0"), 1);
    const bool fits = sender.sent.size() <= (kind == 0 ? static_cast<std::size_t>(SimpleParser::LARGEST_FRAME)
                                                       : static_cast<std::size_t>(ByteParser::BUFFER_SIZE));
    if (!accepted || receiver.broken == fits || (fits && receiver.frames != std::vector<std::string>{payload}))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every trace line is built (and dropped).
    traceEverything();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const int kind = data[0] % 3;
    const bool forward = (data[0] & 0x04) != 0;
    const int closeAt = (data[0] >> 3) & 0x07;
    checkChunking(kind, forward, closeAt, data + 1, data + 3, size - 3);
    checkRoundTrip(kind, data + 3, size - 3);
    return 0;
}
