/*
 * Each read fills a table of message headers whose entries point at the buffers and sender
 * addresses, and the two take methods then walk it by index. Callers drain or clear the batch
 * before reading again.
 */
#include "net/DatagramBatch.h"

#include "net/QOXSocket.h"
#include "util/QoxAssert.h"

#include <algorithm>
#include <cstring>

void DatagramBatch::prepare(char* buffer, unsigned long size, unsigned long headroom)
{
    const unsigned long stride = headroom + size;
    // The storage is kept between reads and rebuilt only when its total changes: size 1500 with
    // headroom 100 gives a stride of 1600 and seven slots, 11200 bytes.
    if (slots_.size() != (CAPACITY - 1) * stride)
        slots_.assign((CAPACITY - 1) * stride, 0);
    for (unsigned int i = 0; i < CAPACITY; ++i) {
        vectors_[i].iov_base = i == 0 ? buffer : slots_.data() + (i - 1) * stride + headroom;
        vectors_[i].iov_len = size;
        // The kernel overwrites name lengths and message lengths, so every header is set up afresh
        // before each read.
        messages_[i] = mmsghdr{};
        messages_[i].msg_hdr.msg_iov = &vectors_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
        messages_[i].msg_hdr.msg_name = &senders_[i];
        messages_[i].msg_hdr.msg_namelen = sizeof(senders_[i]);
    }
}

int DatagramBatch::receive(QOXSocket& socket, char* buffer, unsigned long size, unsigned long headroom)
{
    QOX_ASSERT(!pending());
    clear();
    prepare(buffer, size, headroom);
    int n = socket.recvmmsg(messages_, CAPACITY);
    // After a failure the count stays 0 from clear, so nothing is pending.
    if (n > 0)
        count_ = static_cast<unsigned int>(n);
    return n;
}

int DatagramBatch::take(char* buffer, unsigned long size, InetAddr& from)
{
    QOX_ASSERT(pending());
    const unsigned int i = next_++;
    QOX_ASSERT(i > 0 || buffer == vectors_[0].iov_base);
    unsigned long length = messages_[i].msg_len;
    // The first is already in the buffer it was read into, which no user code can have
    // replaced since; the others are copied, cut to the buffer the socket has now.
    if (i > 0) {
        length = std::min(length, size);
        if (length > 0)
            std::memcpy(buffer, vectors_[i].iov_base, length);
    }
    from.set(&senders_[i]);
    return static_cast<int>(length);
}

int DatagramBatch::takeInPlace(char*& data, InetAddr& from)
{
    QOX_ASSERT(pending());
    const unsigned int i = next_++;
    data = static_cast<char*>(vectors_[i].iov_base);
    from.set(&senders_[i]);
    return static_cast<int>(messages_[i].msg_len);
}
