/*
 * Keeps bytes in a ring: put writes at end, take reads from start, and both positions wrap through
 * advance. Reads by offset go through at, which counts from the oldest stored byte. Equal
 * positions can mean empty or full, so the full flag decides, and whatever moves a position must
 * also set that flag. Requests that do not fit are refused whole, leaving the contents unchanged.
 * There is no locking, so threads sharing a buffer must serialise their calls.
 */
#include "util/ByteBuffer.h"

#include "util/StringUtil.h"
#include "util/TraceFunctor.h"

#include <algorithm>

const std::string ByteBuffer::CLASSNAME = "ByteBuffer";

// A negative capacity becomes 0. The trailing () zero-fills the storage, which toString reads in
// full, including bytes not yet written.
ByteBufferParam::ByteBufferParam(int cap) : data(new char[std::max(cap, 0)]()), capacity(std::max(cap, 0)) {}

ByteBuffer::ByteBuffer(int capacity) : param_(std::make_unique<ByteBufferParam>(capacity)) {}

ByteBuffer::~ByteBuffer() = default;

int ByteBuffer::capacity() const
{
    return param_->capacity;
}

int ByteBuffer::stored() const
{
    const ByteBufferParam& p = *param_;
    if (p.end > p.start) {
        return p.end - p.start;
    }
    if (p.end < p.start) {
        // The data wraps: with capacity 10, start 8 and end 3 there are 10 - 8 + 3 = 5 bytes.
        return p.capacity - p.start + p.end;
    }
    return p.full ? p.capacity : 0;
}

int ByteBuffer::free() const
{
    return param_->capacity - stored();
}

bool ByteBuffer::put(char ch)
{
    // With capacity 0 this also holds, so the write below never touches the empty array.
    if (free() == 0) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "put", "ERROR: Buffer is full, cannot put anything more");
        return false;
    }
    ByteBufferParam& p = *param_;
    p.data[p.end] = ch;
    p.end = advance(p.end, 1);
    // A byte was just added, so positions that meet mean full here, not empty.
    p.full = p.end == p.start;
    return true;
}

bool ByteBuffer::put(const char* data, int len)
{
    if (len <= 0) {
        return false;
    }
    if (len > free()) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "put", "ERROR: Input length is larger than free, returning false");
        return false;
    }
    ByteBufferParam& p = *param_;
    // Splits the copy at the end of the storage: with capacity 10, end 8 and len 5, two bytes go
    // to the tail and three to the front.
    const int firstPart = std::min(len, p.capacity - p.end);
    std::copy_n(data, firstPart, p.data.get() + p.end);
    std::copy_n(data + firstPart, len - firstPart, p.data.get());
    p.end = advance(p.end, len);
    p.full = p.end == p.start;
    return true;
}

bool ByteBuffer::take(int len, char* out)
{
    if (len <= 0) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "take", "ERROR: Input length is 0, returning 0");
        return false;
    }
    if (len > stored()) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "take", "ERROR: Input length is larger than stored, returning 0");
        return false;
    }
    ByteBufferParam& p = *param_;
    for (int i = 0; i < len; ++i) {
        out[i] = at(i);
    }
    p.start = advance(p.start, len);
    // At least one byte has left, so if start has caught up with end the ring is empty.
    p.full = false;
    return true;
}

bool ByteBuffer::peek(int offset, int len, char* out) const
{
    if (len <= 0) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "peek", "ERROR: Input length is 0, returning 0");
        return false;
    }
    if (offset < 0 || offset + len > stored()) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "peek", "ERROR: Input length is larger than stored, returning 0");
        return false;
    }
    for (int i = 0; i < len; ++i) {
        out[i] = at(offset + i);
    }
    // The caller's array needs len + 1 bytes because of this terminator; take writes none.
    out[len] = '\0';
    return true;
}

int ByteBuffer::find(const char* pattern, int from, int len) const
{
    if (len <= 0) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "find", "ERROR: Input length is 0, returning");
        return -1;
    }
    from = std::max(from, 0);
    const int count = stored();
    // The bound keeps a match within the stored bytes; at handles a pattern that runs across the
    // wrap.
    for (int pos = from; pos + len <= count; ++pos) {
        int matched = 0;
        while (matched < len && at(pos + matched) == pattern[matched]) {
            ++matched;
        }
        if (matched == len) {
            // Counted from the search start, not from the oldest byte: a match at offset 7
            // searched from 5 answers 2.
            return pos - from;
        }
    }
    return -1;
}

void ByteBuffer::clear()
{
    // Only the positions are reset; the old bytes stay in the storage until overwritten.
    param_->start = 0;
    param_->end = 0;
    param_->full = false;
}

std::string ByteBuffer::toString() const
{
    const ByteBufferParam& p = *param_;
    // Prints the whole storage in memory order, so bytes already taken can appear and wrapped data
    // looks out of order.
    return "start = " + n2s(p.start) + ", end = " + n2s(p.end) + ", capacity = " + n2s(p.capacity) +
           ", stored = " + n2s(stored()) + ", free = " + n2s(free()) +
           ", buffer = " + StringUtil::toPrintString(p.data.get(), p.capacity);
}

char ByteBuffer::at(int offset) const
{
    return param_->data[advance(param_->start, offset)];
}

int ByteBuffer::advance(int index, int by) const
{
    // The test for 0 avoids a modulo by zero.
    return param_->capacity == 0 ? 0 : (index + by) % param_->capacity;
}
