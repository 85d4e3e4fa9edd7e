#pragma once

// What the framing parser tests share: a probe standing for the layer around a parser (its
// listener, error listener and sender), an owner reference, and frame builders.

#include "tunnel/base/TcpParser.h"
#include "tunnel/base/TcpParserErrorListener.h"
#include "tunnel/base/TcpParserListener.h"
#include "tunnel/base/TcpParserSender.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace parsertest {

// The test's owner reference, given back at the end of the scope unless handed over.
class OwnedParser {
public:
    explicit OwnedParser(TcpParser* parser) : parser_(parser) {}
    ~OwnedParser()
    {
        if (parser_ != nullptr)
            parser_->close();
    }
    OwnedParser(const OwnedParser&) = delete;
    OwnedParser& operator=(const OwnedParser&) = delete;

    TcpParser* operator->() const { return parser_; }
    TcpParser* get() const { return parser_; }
    // The reference now belongs to the caller (a probe that closes the parser).
    TcpParser* release()
    {
        TcpParser* parser = parser_;
        parser_ = nullptr;
        return parser;
    }

private:
    TcpParser* parser_;
};

class ParserProbe : public TcpParserListener, public TcpParserErrorListener, public TcpParserSender {
public:
    explicit ParserProbe(TcpParser* parser)
    {
        parser->setListener(this);
        parser->setSender(this);
    }

    void receive(char* frame, int length) override
    {
        frames.emplace_back(frame, length);
        if (onFrame)
            onFrame();
    }
    void framingFailed(const std::string& reason) override
    {
        failures.push_back(reason);
        if (onFailure)
            onFailure();
    }
    bool sendToConn(const char* data, int length, bool lengthBytesSet) override
    {
        sent.emplace_back(data, length);
        sentFramed.push_back(lengthBytesSet);
        return accepts;
    }

    std::vector<std::string> frames;
    std::vector<std::string> failures;
    std::vector<std::string> sent;
    std::vector<bool> sentFramed;
    bool accepts = true;
    std::function<void()> onFrame;
    std::function<void()> onFailure;
};

// Each chunk from a buffer of its own size, so that a read past the chunk is caught.
inline void feed(TcpParser& parser, const std::string& chunk)
{
    std::vector<char> bytes(chunk.begin(), chunk.end());
    parser.receive(bytes.data(), static_cast<int>(bytes.size()));
}

inline std::vector<std::string> cut(const std::string& stream, size_t size)
{
    std::vector<std::string> chunks;
    for (size_t at = 0; at < stream.size(); at += size)
        chunks.push_back(stream.substr(at, size));
    return chunks;
}

inline std::string bigEndian(unsigned long long value, int size)
{
    std::string bytes(size, '\0');
    for (int i = size - 1; i >= 0; --i, value >>= 8)
        bytes[i] = static_cast<char>(value & 0xFF);
    return bytes;
}

inline std::string simpleFrame(const std::string& payload)
{
    return bigEndian(payload.size(), 2) + payload;
}

inline std::string byteFrame(const std::string& payload, const std::string& marker = "BYTES&&&")
{
    return marker + bigEndian(payload.size(), 4) + payload;
}

// One row of a chunking table: the chunks in order, how many frames have been delivered once
// each chunk is in, and the frames in the end.
struct Chunking {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<size_t> deliveredAfter;
    std::vector<std::string> frames;
    bool forwardLengthBytes = false;
};

inline void expectChunking(TcpParser* created, const Chunking& row)
{
    SCOPED_TRACE(row.name);
    OwnedParser parser(created);
    ParserProbe probe(parser.get());
    parser->setForwardLengthBytes(row.forwardLengthBytes);
    ASSERT_EQ(row.chunks.size(), row.deliveredAfter.size());
    for (size_t i = 0; i < row.chunks.size(); ++i) {
        feed(*parser.get(), row.chunks[i]);
        EXPECT_EQ(probe.frames.size(), row.deliveredAfter[i]) << "after chunk " << i;
    }
    EXPECT_EQ(probe.frames, row.frames);
    EXPECT_EQ(probe.failures, std::vector<std::string>{});
}

// One row of a table of streams that cannot be framed: the frames delivered before the break.
struct Breaking {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> framesBefore;
};

// The break is reported once; nothing is delivered after it, also not a well-formed frame.
inline void expectBreak(TcpParser* created, const Breaking& row, const std::string& wellFormed)
{
    SCOPED_TRACE(row.name);
    OwnedParser parser(created);
    ParserProbe probe(parser.get());
    for (const std::string& chunk : row.chunks)
        feed(*parser.get(), chunk);
    EXPECT_EQ(probe.failures.size(), 1u);
    feed(*parser.get(), wellFormed);
    EXPECT_EQ(probe.frames, row.framesBefore);
    EXPECT_EQ(probe.failures.size(), 1u);
}

} // namespace parsertest
