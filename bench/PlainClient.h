/*
 * Wraps one loopback TCP socket in sends and reads of whole buffers, builds two length-prefixed
 * frame formats on them, and runs a digest login in the marker-led format. The caller connects
 * first, then may call logIn, which waits for the reply to each frame before it sends the next.
 * Failures come back as false; bytes may have moved by then, so the position in the stream is no
 * longer known.
 */
#pragma once

// The benchmarks' plainest client of the test service: blocking reads and writes of its frames
// over one TCP connection, and the login a client without an engine makes.

#include "tunnel/base/AuthTestSupport.h"
#include "tunnel/base/NtlmTestMessages.h"
#include "tunnel/base/peer/ServerAccount.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class PlainClient {
public:
    PlainClient() = default;
    ~PlainClient()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would hold the same descriptor, and both destructors would close it.
    PlainClient(const PlainClient&) = delete;
    PlainClient& operator=(const PlainClient&) = delete;

    // For polling; the client reads and writes it.
    int fd() const { return fd_; }

    // Meant for one call per object, as the destructor closes just the descriptor fd_ holds.
    // TCP_NODELAY keeps a small frame from waiting for the acknowledgement of earlier data.
    bool connectTo(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    bool sendAll(const std::string& bytes)
    {
        // send may take only part of the buffer, so done advances by what it took. MSG_NOSIGNAL
        // makes a closed peer a false return instead of a SIGPIPE.
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Blocks until count bytes are in, the peer closes (recv gives 0) or an error comes; a count
    // of 0 succeeds with an empty out.
    bool readExactly(size_t count, std::string& out)
    {
        out.resize(count);
        for (size_t done = 0; done < count;) {
            const ssize_t n = ::recv(fd_, out.data() + done, count - done, 0);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // An HTTP reply head, up to and with its empty line.
    bool readHead(std::string& head)
    {
        // Reading byte by byte leaves whatever follows the empty line in the socket for the next
        // read.
        std::string byte;
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && readExactly(1, byte))
            head += byte;
        return head.find("\r\n\r\n") != std::string::npos;
    }

    bool sendByteFrame(const std::string& payload)
    {
        return sendAll("BYTES&&&" + bigEndian(payload.size(), 4) + payload);
    }

    bool readByteFrame(std::string& payload)
    {
        // Twelve bytes are the 8-byte marker and the 4-byte length; a payload of 5 bytes is
        // announced by 00 00 00 05.
        std::string head;
        return readExactly(12, head) && head.compare(0, 8, "BYTES&&&") == 0 &&
               readExactly(fromBigEndian(head.substr(8)), payload);
    }

    bool sendSimpleFrame(const std::string& payload) { return sendAll(bigEndian(payload.size(), 2) + payload); }

    bool readSimpleFrame(std::string& payload)
    {
        std::string head;
        return readExactly(2, head) && readExactly(fromBigEndian(head), payload);
    }

    static std::string bigEndian(size_t value, int bytes)
    {
        std::string out;
        for (int i = bytes - 1; i >= 0; --i)
            out += static_cast<char>((value >> (8 * i)) & 0xff);
        return out;
    }

    static size_t fromBigEndian(const std::string& bytes)
    {
        size_t value = 0;
        // The unsigned type matters: a byte such as 0x80 taken as a negative char would set all
        // the higher bits of value.
        for (unsigned char c : bytes)
            value = value << 8 | c;
        return value;
    }

private:
    int fd_ = -1;
};

namespace plainclient {

inline const char* const CRLF = "\r\n";

// The CRLF-ended lines of a login frame.
inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t at = text.find(CRLF); at != std::string::npos; at = text.find(CRLF, from)) {
        out.push_back(text.substr(from, at - from));
        from = at + 2;
    }
    return out;
}

// The login of the server's docstring: hello, challenge, digest response, protocol version.
inline bool logIn(PlainClient& client, const std::string& clientId, const std::string& cnonce)
{
    using namespace tunnelpeer;
    std::string challenge;
    if (!client.sendByteFrame(std::string("VD-im2") + CRLF + clientId + CRLF) || !client.readByteFrame(challenge))
        return false;
    const std::vector<std::string> c = lines(challenge);
    // Six CRLF-ended lines are required before c[1], c[4] and c[5] are indexed.
    if (c.size() != 6 || c[0] != "c1")
        return false;
    const std::string& qop = c[4];
    const std::string& nonce = c[5];
    const std::string nc = "00000001";
    const std::string hash = authtest::md5Hex(std::string(USER) + ":" + c[1] + ":" + PASSWORD);
    const std::string key = ntlmtest::toHex(hash);
    const std::string response = authtest::md5Hex(key + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" +
                                                  authtest::md5Hex(std::string(LOGIN_METHOD) + ":" + LOGIN_URL));
    std::string answer;
    std::string version;
    // The cnonce, nonce, nc and qop sent here must be the ones hashed into response, or the server
    // cannot arrive at the same digest.
    const std::string r1 = std::string("r1") + CRLF + cnonce + CRLF + nonce + CRLF + nc + CRLF + response + CRLF +
                           USER + CRLF + LOGIN_URL + CRLF + clientId + CRLF + qop + CRLF;
    return client.sendByteFrame(r1) && client.readByteFrame(answer) && answer == "VD-im-99" &&
           client.sendByteFrame(std::string("pn") + CRLF + "2" + CRLF) && client.readByteFrame(version) &&
           version == "VD-pn-99";
}

} // namespace plainclient
