/*
 * Times a complete connect as a single number: TCP connection, optional HTTP CONNECT through a
 * proxy, digest login, then one configuration request. referenceConnectMs drives the steps in that
 * order on a fresh PlainTunnelClient, and the first step that fails ends the run with -1. The
 * login travels in marker-led frames with a 4-byte length, the configuration request in frames
 * with a bare 2-byte length, both over the same socket. The random generator belongs to the caller
 * and moves on with each login that gets as far as answering a challenge.
 */
#pragma once

// The reference the engine's connects are measured against: a plain blocking-socket client doing
// the work of a control-tunnel connect on the test tunnel server, written from the wire formats
// (the login of the server's docstring and one GET_CLIENT_CONFIG), with no engine code.

#include "tunnel/base/AuthTestSupport.h"
#include "tunnel/base/peer/ServerAccount.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace plaintunnel {

using tunnelpeer::LOGIN_METHOD;
using tunnelpeer::LOGIN_URL;
using tunnelpeer::PASSWORD;
using tunnelpeer::USER;

// Message kinds, carried as the first two bytes of a simple frame's payload.
const int GET_CLIENT_CONFIG = 10;
const int GET_CLIENT_CONFIG_RESP = 11;
const char* const BYTES_MARKER = "BYTES&&&";
const char* const CRLF = "\r\n";

// Where the reference connects: the server's port on loopback, through the HTTP proxy on
// `proxyPort` (Basic credentials) unless it is 0.
struct ReferenceRoad {
    int serverPort = 0;
    int proxyPort = 0;
    std::string proxyUser;
    std::string proxyPassword;
};

class PlainTunnelClient {
public:
    ~PlainTunnelClient()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // Always loopback, so the port alone decides whether the server or the proxy is reached. With
    // TCP_NODELAY set, small frames are not held back for an acknowledgement, which would
    // otherwise show up in the measured time.
    bool connectTo(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    // Loops over partial sends; an empty string succeeds without a call to send. After a false
    // return, part of the bytes may already be on their way.
    bool sendAll(const std::string& bytes)
    {
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // On false, out still has count bytes, but only those received before the failure are
    // meaningful.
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
        // Stopping exactly at the empty line matters behind a proxy, since the bytes after it
        // belong to the tunnel. The 8192-byte cap ends the loop when no empty line comes.
        std::string byte;
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && readExactly(1, byte))
            head += byte;
        return head.find("\r\n\r\n") != std::string::npos;
    }

    bool sendByteFrame(const std::string& payload)
    {
        return sendAll(BYTES_MARKER + bigEndian(payload.size(), 4) + payload);
    }

    bool readByteFrame(std::string& payload)
    {
        std::string head;
        return readExactly(12, head) && head.compare(0, 8, BYTES_MARKER) == 0 &&
               readExactly(fromBigEndian(head.substr(8)), payload);
    }

    // Two length bytes limit the payload to 65535 bytes; bigEndian would drop the higher bits of a
    // longer size.
    bool sendSimpleFrame(const std::string& payload) { return sendAll(bigEndian(payload.size(), 2) + payload); }

    bool readSimpleFrame(std::string& payload)
    {
        std::string head;
        return readExactly(2, head) && readExactly(fromBigEndian(head), payload);
    }

    // Writes the lowest `bytes` bytes of value, highest first: 300 in 2 bytes is 0x01 0x2c.
    static std::string bigEndian(size_t value, int bytes)
    {
        std::string out;
        for (int i = bytes - 1; i >= 0; --i)
            out += static_cast<char>((value >> (8 * i)) & 0xff);
        return out;
    }

    // Undoes bigEndian for as many bytes as it is given: 0x01 0x2c gives 1, then 1 * 256 + 44 =
    // 300. An empty string gives 0.
    static size_t fromBigEndian(const std::string& bytes)
    {
        size_t value = 0;
        for (unsigned char c : bytes)
            value = value << 8 | c;
        return value;
    }

private:
    int fd_ = -1;
};

inline std::string base64(const std::string& text)
{
    // EVP_EncodeBlock also writes a terminating NUL that its result does not count, hence the
    // extra byte, cut off by the resize. For 7 characters the buffer is 4 * 3 + 1 = 13 bytes and n
    // is 12.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Splits at each CRLF and leaves out the CRLF itself; text after the last one is not returned, so
// "a\r\nb" gives just "a".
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

// Eight hex digits from the caller's generator, taken by reference so that its state advances and
// the next login draws new digits.
inline std::string freshCnonce(std::mt19937& random)
{
    static const char* const HEX = "0123456789abcdef";
    std::string cnonce;
    for (int i = 0; i < 8; ++i)
        cnonce += HEX[random() % 16];
    return cnonce;
}

// The login of the server's docstring: hello, challenge, digest response, protocol version.
inline bool logIn(PlainTunnelClient& client, std::mt19937& random)
{
    const std::string clientId = "bench-reference";
    std::string challenge;
    if (!client.sendByteFrame(std::string("VD-im2") + CRLF + clientId + CRLF) || !client.readByteFrame(challenge))
        return false;
    // The challenge must have exactly six lines; the second goes into the password hash, the fifth
    // and sixth are the qop and the nonce.
    const std::vector<std::string> c = lines(challenge);
    if (c.size() != 6 || c[0] != "c1")
        return false;
    const std::string& qop = c[4];
    const std::string& nonce = c[5];
    const std::string cnonce = freshCnonce(random);
    const std::string nc = "00000001";
    const std::string hash = authtest::md5Hex(std::string(USER) + ":" + c[1] + ":" + PASSWORD);
    // The key is toHex of the md5Hex result, not that result itself; leaving out this step would
    // change the response.
    const std::string key = ntlmtest::toHex(hash);
    const std::string response = authtest::md5Hex(key + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" +
                                                  authtest::md5Hex(std::string(LOGIN_METHOD) + ":" + LOGIN_URL));
    std::string answer;
    std::string version;
    const std::string r1 = std::string("r1") + CRLF + cnonce + CRLF + nonce + CRLF + nc + CRLF + response + CRLF +
                           USER + CRLF + LOGIN_URL + CRLF + clientId + CRLF + qop + CRLF;
    // Evaluation stops at the first failure, so the protocol version is sent only once the login
    // has been accepted.
    return client.sendByteFrame(r1) && client.readByteFrame(answer) && answer == "VD-im-99" &&
           client.sendByteFrame(std::string("pn") + CRLF + "2" + CRLF) && client.readByteFrame(version) &&
           version == "VD-pn-99";
}

inline bool getClientConfig(PlainTunnelClient& client)
{
    const std::string payload = "3.0.0-0078;;;;0;;Blocked;;;;127.0.0.1;;;;0";
    // A 5-byte header comes before the text: kind 10 as 00 0a, then 00 01, then a byte 01. With
    // the 42 characters of payload the frame is 47 bytes, sent after the length 00 2f.
    const std::string frame =
        PlainTunnelClient::bigEndian(GET_CLIENT_CONFIG, 2) + PlainTunnelClient::bigEndian(1, 2) + '\1' + payload;
    std::string answer;
    // The size is checked before substr reads the kind; the rest of the answer is not looked at.
    return client.sendSimpleFrame(frame) && client.readSimpleFrame(answer) && answer.size() >= 5 &&
           PlainTunnelClient::fromBigEndian(answer.substr(0, 2)) == GET_CLIENT_CONFIG_RESP;
}

// Milliseconds for the whole exchange; -1 when it did not complete.
inline double referenceConnectMs(const ReferenceRoad& road, std::mt19937& random)
{
    const int serverPort = road.serverPort;
    const int proxyPort = road.proxyPort;
    // The clock starts before the socket is created, so the TCP connect and any proxy exchange
    // count too.
    const auto start = std::chrono::steady_clock::now();
    PlainTunnelClient client;
    if (!client.connectTo(proxyPort > 0 ? proxyPort : serverPort))
        return -1;
    // The proxy must answer 200 before the login starts, because from then on the same socket
    // carries the server's bytes.
    if (proxyPort > 0) {
        const std::string target = "127.0.0.1:" + std::to_string(serverPort);
        std::string head;
        if (!client.sendAll("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nProxy-Authorization: Basic " +
                            base64(road.proxyUser + ":" + road.proxyPassword) + "\r\n\r\n") ||
            !client.readHead(head) || head.compare(0, 12, "HTTP/1.1 200") != 0)
            return -1;
    }
    if (!logIn(client, random) || !getClientConfig(client))
        return -1;
    // The result is computed before client is destroyed, so closing the socket is not timed.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace plaintunnel
