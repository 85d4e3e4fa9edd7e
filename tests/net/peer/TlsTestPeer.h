#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <openssl/ssl.h>
#include <string>
#include <thread>

namespace netpeer {

// A TLS server for one client on a loopback port, run on its own thread. Optionally it first
// plays an HTTP proxy: it reads a clear request up to the blank line and answers it in clear
// before the TLS handshake starts on the same socket. Afterwards it collects what it reads
// (reading can be paused) and sends what the test queues.
class TlsTestPeer {
public:
    struct Options {
        bool clearPhase = false;
        std::string clearReply = "HTTP/1.0 200 Connection established\r\n\r\n";
        int receiveBufferSize = 0; // 0: the system's default
        // A protocol version such as TLS1_1_VERSION: the peer speaks nothing newer, with the
        // older suites allowed (an outdated server). 0: the library's defaults.
        int maxProtocolVersion = 0;
    };

    TlsTestPeer(const std::string& certFile, const std::string& keyFile, Options options);
    ~TlsTestPeer();
    TlsTestPeer(const TlsTestPeer&) = delete;
    TlsTestPeer& operator=(const TlsTestPeer&) = delete;

    int port() const { return port_; }
    const std::string& error() const { return error_; }

    std::string clearRequest() const;
    std::string received() const;
    size_t receivedSize() const;
    bool handshakeDone() const { return handshakeDone_; }

    void pauseReading() { reading_ = false; }
    void resumeReading() { reading_ = true; }
    void send(const std::string& data);

private:
    bool speakOnlyUpTo(int version);
    void run();
    bool acceptClient();
    bool playProxy();
    bool handshake();
    void exchange();
    bool waitFor(short events, int timeoutMs);
    bool flushOutgoing();

    Options options_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int listenFd_ = -1;
    int fd_ = -1;
    int port_ = -1;
    std::string error_;

    mutable std::mutex mutex_;
    std::string clearRequest_;
    std::string received_;
    std::deque<std::string> outgoing_;

    std::atomic<bool> reading_{true};
    std::atomic<bool> handshakeDone_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace netpeer
