/*
 * Holds one queue element: a byte buffer for MB_DATA, or an object pointer or event number for
 * other types. The caller fills a data block with copy and then advances wr_ptr itself, because
 * copy leaves the position alone. Both length and space are worked out from that position, so
 * copied bytes count only once it has moved.
 */
#include "util/MessageBlock.h"

#include <cassert>
#include <cstring>

MessageBlock::MessageBlock(MessageType t) : type_(t) {}

MessageBlock::MessageBlock(unsigned long size, MessageType t) : type_(t), size_(size)
{
    if (type_ == MB_DATA) {
        buffer_ = new char[size];
        rd_ = buffer_;
        wr_ = buffer_;
    }
}

MessageBlock::~MessageBlock()
{
    delete[] buffer_;
}

void MessageBlock::release(bool deleteObject)
{
    assert(next() == 0);
    if (deleteObject && type_ == MB_OBJECT)
        delete object_;
    // Needs a block made with new; the caller's pointer is dead afterwards.
    delete this;
}

int MessageBlock::copy(const char* src, unsigned long n)
{
    unsigned long room = space();
    unsigned long count = n < room ? n : room;
    if (count == 0)
        return -1;
    std::memcpy(wr_, src, count);
    return static_cast<int>(count);
}

int MessageBlock::copy(const char* src)
{
    long room = buffer_ != nullptr ? static_cast<long>(buffer_ + size_ - wr_) : 0;
    if (room < 1)
        return static_cast<int>(room);
    std::strncpy(wr_, src, static_cast<size_t>(room));
    // With room for 10, "abc" is written as three characters and seven NULs, and the answer is 10.
    return static_cast<int>(room);
}

int MessageBlock::get(const char*, unsigned long)
{
    return 0;
}

unsigned long MessageBlock::length() const
{
    if (type_ != MB_DATA)
        return 4;
    return static_cast<unsigned long>(wr_ - buffer_);
}

unsigned long MessageBlock::space() const
{
    if (buffer_ == nullptr)
        return 0;
    return static_cast<unsigned long>(buffer_ + size_ - wr_);
}

void MessageBlock::subevent(unsigned int e)
{
    assert(type_ == MB_EVENT);
    size_ = e;
}

unsigned int MessageBlock::subevent() const
{
    assert(type_ == MB_EVENT);
    return static_cast<unsigned int>(size_);
}
