#pragma once

#include "net/QOXDescriptor.h"

#include <sys/socket.h>
#include <sys/types.h>

class InetAddr;

// One non-blocking BSD socket as a reactor descriptor, with the thin socket calls the network
// layer is built on. Every call answers the system call's result; the error is in error().
class QOXSocket : public QOXDescriptor {
public:
    enum QOXSocketType { UDP = 0, TCP = 1 };

    // handle -1 opens a new socket of the type.
    QOXSocket(QOXSocketType type, QOXDescriptorHandler* handler, int handle = -1);
    // Takes over the other's handle; the other is left without one.
    QOXSocket(QOXSocket& other);
    ~QOXSocket() override;

    int set_nonblock();
    int set_reuse();
    int close();

    bool valid() override { return handle_ != -1; }
    // Why the socket could not be opened (EMFILE with no descriptor left); 0 when it was.
    int openError() const { return openError_; }
    int get_handle() const { return handle_; }
    QOXSocketType type() const { return type_; }
    int maxHandle() override { return handle_; }
    bool isHandle(int h) override { return handle_ != -1 && h == handle_; }
    bool isSet(FD* ready, unsigned int bits) override;
    int addDescriptor(QOXDescriptorSet* registrar, unsigned int bits) override;
    int delDescriptor(QOXDescriptorSet* registrar, unsigned int bits) override;
    void dump(const char* text) override;

    int registerReadKey() { return registerKey(QOX_READ); }
    int registerAcceptKey() { return registerKey(QOX_READ); }
    int registerWriteKey() { return registerKey(QOX_WRITE); }
    int registerConnKey() { return registerKey(QOX_WRITE); }
    int unregisterReadKey() { return unregisterKey(QOX_READ); }
    int unregisterWriteKey() { return unregisterKey(QOX_WRITE); }
    int unregisterConnKey() { return unregisterKey(QOX_WRITE); }
    int unregisterAll() { return unregisterKey(QOX_ALL); }

    int connect(const InetAddr& address);
    int bind(const InetAddr& address);
    int listen(int backlog);
    int accept(InetAddr* peer);
    ssize_t send(const void* data, unsigned long length);
    ssize_t recv(void* buffer, unsigned long length);
    ssize_t sendto(const void* data, unsigned long length, const InetAddr& to);
    ssize_t recvfrom(void* buffer, unsigned long length, InetAddr* from);
    // Up to `count` datagrams in one call; the number read, or -1.
    int recvmmsg(mmsghdr* messages, unsigned int count);
    int shutdown(int how);
    int get_local_addr(InetAddr& address);
    int get_remote_addr(InetAddr& address);

    int set_option(int level, int name, const void* value, unsigned int length);
    int get_option(int level, int name, void* value, unsigned int* length);
    bool set_TcpNoDelay(bool on);
    // -1 applies the process default; answers the size set or -1.
    int set_sndBufSize(int size);
    bool set_Tos(bool lowDelay);
    bool set_Linger(bool on, int seconds);
    // The pending socket error: 0 once a connect has completed.
    int connected();
    static int error();

    static void setSndBufSize(int size) { defaultSndBufSize = size; }
    static int getSndBufSize() { return defaultSndBufSize; }
    static int defaultSndBufSize;

private:
    // getsockname or getpeername into the address.
    int endAddress(int (*query)(int, sockaddr*, socklen_t*), InetAddr& address);

    int handle_;
    int openError_ = 0;
    QOXSocketType type_;
    // The handle its interest is watched under; a close while registered leaves it to unwatch.
    int watchedHandle_ = -1;
};
