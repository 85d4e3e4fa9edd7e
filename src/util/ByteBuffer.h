#pragma once

#include <memory>
#include <string>

// State of a ByteBuffer: the ring storage and its read and write positions.
struct ByteBufferParam {
    explicit ByteBufferParam(int capacity);
    virtual ~ByteBufferParam() = default;

    std::unique_ptr<char[]> data;
    int start = 0;
    int end = 0;
    int capacity;
    bool full = false;
};

// Fixed-capacity byte ring in which stream parsers collect input until a frame is whole.
// It never grows or moves its bytes.
class ByteBuffer {
public:
    explicit ByteBuffer(int capacity);
    virtual ~ByteBuffer();
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    int capacity() const;
    int stored() const;
    int free() const;

    bool put(char ch);
    bool put(const char* data, int len);
    bool take(int len, char* out);
    bool peek(int offset, int len, char* out) const;
    int find(const char* pattern, int from, int len) const;
    void clear();
    std::string toString() const;

private:
    char at(int offset) const;
    int advance(int index, int by) const;

    static const std::string CLASSNAME;
    std::unique_ptr<ByteBufferParam> param_;
};
