#pragma once

#include "net/InetAddr.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

class QOXSocket;

// Reads the datagrams waiting on a socket in batches of one system call each, so that draining
// a socket costs no extra read to learn that it is empty: a batch shorter than its capacity
// has emptied the queue. The first datagram goes straight into the caller's receive buffer,
// the others into slots of their own, and each is moved into the receive buffer when its
// turn comes, so listeners always find their bytes in the one receive buffer.
class DatagramBatch {
public:
    static const unsigned int CAPACITY = 8;

    DatagramBatch() = default;
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    // Reads up to CAPACITY datagrams, each cut to `size` bytes; the number read, or -1 (errno).
    // Only when nothing read is left to take. The second and later slots keep `headroom` bytes
    // free in front of their datagrams.
    int receive(QOXSocket& socket, char* buffer, unsigned long size, unsigned long headroom = 0);
    // Whether datagrams read are still to be taken.
    bool pending() const { return next_ < count_; }
    // Whether the last read filled the batch: the socket's queue may hold more.
    bool full() const { return count_ == CAPACITY; }
    // Puts the next datagram into the buffer, cut to its size; answers its length and sender.
    int take(char* buffer, unsigned long size, InetAddr& from);
    // The next datagram where it was read, without a copy: the first in the buffer given to
    // receive, the others in their slots. Valid until the next receive.
    int takeInPlace(char*& data, InetAddr& from);
    // Drops what is left to take.
    void clear() { count_ = next_ = 0; }

private:
    void prepare(char* buffer, unsigned long size, unsigned long headroom);

    mmsghdr messages_[CAPACITY] = {};
    iovec vectors_[CAPACITY] = {};
    sockaddr_in senders_[CAPACITY] = {};
    // Slots of the second and later datagrams.
    std::vector<char> slots_;
    unsigned int count_ = 0;
    unsigned int next_ = 0;
};
