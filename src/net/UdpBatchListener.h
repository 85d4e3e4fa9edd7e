#pragma once

#include "net/UdpListener.h"

// One datagram of a batch, where it was read: the bytes stay valid only during the delivery.
struct ReceivedDatagram {
    char* data = nullptr;
    int length = 0;
    InetAddr from;
};

// A listener that takes the datagrams of one read (one system call, up to
// DatagramBatch::CAPACITY) in a single call instead of one onInput each, so that what it makes
// of them can go on with one write. Each datagram lies where it was read, with
// batchHeadroom() bytes in front of it that the listener may write into (the first lies in the
// socket's receive buffer, whose headroom the listener provides itself). Its other datagrams,
// errors and end still come through UdpListener. A plain socket hands over batches when the
// listener it was given by setListener is one of these; sockets of other kinds deliver one
// datagram at a time.
class UdpBatchListener : public UdpListener {
public:
    virtual unsigned long batchHeadroom() const = 0;
    virtual void onInputBatch(ReceivedDatagram* datagrams, int count) = 0;
};
