#pragma once

// Plain blocking UDP sockets for the blocking STUN client. Addresses and ports in host order;
// diagnostics go to standard error, verbose traces to the diagnostic stream.

namespace ourstun {

constexpr int INVALID_SOCKET = -1;

// A UDP socket bound to port (0: any) on the interface address (0: any), or INVALID_SOCKET.
int openPort(unsigned short port, unsigned int interfaceIp, bool verbose);

// True only when every byte went out. With a port the datagram goes to dstIp:dstPort; without,
// on a connected socket (dstIp must then be 0).
bool sendMessage(int fd, char* buf, int len, unsigned int dstIp, unsigned short dstPort, bool verbose);

// Receives one datagram into buf, whose size comes in *len; on success *len is its length, the
// data is NUL-terminated and the sender is returned. Blocks: call waitForMessage first.
bool getMessage(int fd, char* buf, int* len, unsigned int* srcIp, unsigned short* srcPort, bool verbose);

// True when a datagram is ready on fd within timeoutMs.
bool waitForMessage(int fd, int timeoutMs);

// Nothing to do on this platform.
void initNetwork();

} // namespace ourstun
