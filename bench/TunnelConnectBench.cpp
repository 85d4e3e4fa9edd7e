// From vdcStart to the "Connected on TUNNEL" event against the local test tunnel server, on the
// direct road and through squid, against a plain blocking-socket client doing the same work on
// the same server in the same run: TCP connect (through squid a CONNECT first), the login, one
// GET_CLIENT_CONFIG and its answer. An engine starts once per process, so every engine run is a
// child process; its clock starts at vdcStart (the control tunnel is asked for right after) and
// stops when the application's callback gets state 30. Only completed runs count: "connected"
// are the engine runs that got there and whose request reached the server over the road
// measured (the proxy named in it exactly on the squid road), "reference_done" the reference's
// completed exchanges; the times are their means.
#include <benchmark/benchmark.h>

#include "net/peer/PeerUtil.h"
#include "sdkbase/peer/RecordingTunnelListener.h"
#include "sdkbase/peer/TunnelEngine.h"
#include "tunnel/base/AuthTestSupport.h"
#include "tunnel/base/peer/ServerAccount.h"
#include "tunnel/base/peer/SquidProcess.h"
#include "tunnel/base/peer/TunnelServerProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

using tunnelpeer::LOGIN_METHOD;
using tunnelpeer::LOGIN_URL;
using tunnelpeer::PASSWORD;
using tunnelpeer::USER;

namespace {

using Clock = std::chrono::steady_clock;
using enginepeer::TunnelEngineSettings;

const char* const REALM = "tunnel-test.example";
const char* const PROXY_USER = "bench";
const char* const PROXY_PASSWORD = "proxy-secret";
const int CONNECTED_STATE = 30;
const int GET_CLIENT_CONFIG = 10;
const int GET_CLIENT_CONFIG_RESP = 11;
const int RUN_LIMIT_MS = 10000;
const char* const BYTES_MARKER = "BYTES&&&";
const char* const CRLF = "\r\n";

double msSince(Clock::time_point start, Clock::time_point end)
{
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// ---- the engine, one child process a run ---------------------------------------------------

// Milliseconds from vdcStart to the connected event in the child; -1 when it did not get there.
double engineRunInChild(const TunnelEngineSettings& settings)
{
    enginepeer::RecordingTunnelListener listener;
    enginepeer::TunnelEngine engine(settings);
    if (!engine.error().empty())
        return -1;
    const Clock::time_point start = Clock::now();
    if (!engine.start() || !engine.requestTunnel(&listener))
        return -1;
    enginepeer::StatusEvent connected;
    if (!netpeer::waitUntil([&] { return engine.events().first(CONNECTED_STATE, connected); }, RUN_LIMIT_MS))
        return -1;
    return msSince(start, connected.arrived);
}

double engineConnectMs(const TunnelEngineSettings& settings)
{
    int result[2];
    if (::pipe(result) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(result[0]);
        const double ms = engineRunInChild(settings);
        const bool written = ::write(result[1], &ms, sizeof ms) == sizeof ms;
        ::_exit(written ? 0 : 1);
    }
    ::close(result[1]);
    double ms = -1;
    pollfd readable{result[0], POLLIN, 0};
    if (child > 0 && ::poll(&readable, 1, 3 * RUN_LIMIT_MS) == 1 && ::read(result[0], &ms, sizeof ms) != sizeof ms)
        ms = -1;
    ::close(result[0]);
    if (child > 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    return ms;
}

// ---- the reference: a plain blocking client ------------------------------------------------

class PlainClient {
public:
    ~PlainClient()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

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
        for (unsigned char c : bytes)
            value = value << 8 | c;
        return value;
    }

private:
    int fd_ = -1;
};

std::string base64(const std::string& text)
{
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t at = text.find(CRLF); at != std::string::npos; at = text.find(CRLF, from)) {
        out.push_back(text.substr(from, at - from));
        from = at + 2;
    }
    return out;
}

std::string freshCnonce(std::mt19937& random)
{
    static const char* const HEX = "0123456789abcdef";
    std::string cnonce;
    for (int i = 0; i < 8; ++i)
        cnonce += HEX[random() % 16];
    return cnonce;
}

// The login of the server's docstring: hello, challenge, digest response, protocol version.
bool logIn(PlainClient& client, std::mt19937& random)
{
    const std::string clientId = "bench-reference";
    std::string challenge;
    if (!client.sendByteFrame(std::string("VD-im2") + CRLF + clientId + CRLF) || !client.readByteFrame(challenge))
        return false;
    const std::vector<std::string> c = lines(challenge);
    if (c.size() != 6 || c[0] != "c1")
        return false;
    const std::string& qop = c[4];
    const std::string& nonce = c[5];
    const std::string cnonce = freshCnonce(random);
    const std::string nc = "00000001";
    const std::string hash = authtest::md5Hex(std::string(USER) + ":" + c[1] + ":" + PASSWORD);
    const std::string key = ntlmtest::toHex(hash);
    const std::string response =
        authtest::md5Hex(key + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" +
                         authtest::md5Hex(std::string(LOGIN_METHOD) + ":" + LOGIN_URL));
    std::string answer;
    std::string version;
    const std::string r1 = std::string("r1") + CRLF + cnonce + CRLF + nonce + CRLF + nc + CRLF + response + CRLF +
                           USER + CRLF + LOGIN_URL + CRLF + clientId + CRLF + qop + CRLF;
    return client.sendByteFrame(r1) && client.readByteFrame(answer) && answer == "VD-im-99" &&
           client.sendByteFrame(std::string("pn") + CRLF + "2" + CRLF) && client.readByteFrame(version) &&
           version == "VD-pn-99";
}

bool getClientConfig(PlainClient& client)
{
    const std::string payload = "3.0.0-0078;;;;0;;Blocked;;;;127.0.0.1;;;;0";
    const std::string frame =
        PlainClient::bigEndian(GET_CLIENT_CONFIG, 2) + PlainClient::bigEndian(1, 2) + '\1' + payload;
    std::string answer;
    return client.sendSimpleFrame(frame) && client.readSimpleFrame(answer) && answer.size() >= 5 &&
           PlainClient::fromBigEndian(answer.substr(0, 2)) == GET_CLIENT_CONFIG_RESP;
}

// Milliseconds for the whole exchange; -1 when it did not complete.
double referenceConnectMs(int serverPort, int proxyPort, std::mt19937& random)
{
    const Clock::time_point start = Clock::now();
    PlainClient client;
    if (!client.connectTo(proxyPort > 0 ? proxyPort : serverPort))
        return -1;
    if (proxyPort > 0) {
        const std::string target = "127.0.0.1:" + std::to_string(serverPort);
        std::string head;
        if (!client.sendAll("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nProxy-Authorization: Basic " +
                            base64(std::string(PROXY_USER) + ":" + PROXY_PASSWORD) + "\r\n\r\n") ||
            !client.readHead(head) || head.compare(0, 12, "HTTP/1.1 200") != 0)
            return -1;
    }
    if (!logIn(client, random) || !getClientConfig(client))
        return -1;
    return msSince(start, Clock::now());
}

// ---- the benchmark -------------------------------------------------------------------------

// Whether the first request the server got after `before` ones names the proxy (field 1)
// exactly when the road runs through squid.
bool cameOverTheRoad(const tunnelpeer::TunnelServerProcess& server, size_t before, bool throughSquid)
{
    if (!server.waitForControlFrame(GET_CLIENT_CONFIG, before + 1, 2000))
        return false;
    const std::string payload = server.controlFrames(GET_CLIENT_CONFIG)[before].payload;
    const size_t proxyField = payload.find(";;");
    const bool proxied = proxyField != std::string::npos && payload.compare(proxyField + 2, 9, "127.0.0.1") == 0;
    return proxied == throughSquid;
}

void connectToTunnelServer(benchmark::State& state, bool throughSquid)
{
    netpeer::ignoreSigpipe();
    tunnelpeer::TunnelServerProcess::Options options;
    options.realm = REALM;
    options.method = LOGIN_METHOD;
    options.url = LOGIN_URL;
    options.users = {std::string(USER) + ":" + PASSWORD};
    options.echo = false;
    options.control = true;
    tunnelpeer::TunnelServerProcess server(options);
    if (!server.error().empty()) {
        state.SkipWithError(("tunnel server: " + server.error()).c_str());
        return;
    }
    std::unique_ptr<tunnelpeer::SquidProcess> squid;
    TunnelEngineSettings settings;
    settings.serverPort = server.tcpPort();
    settings.realm = REALM;
    settings.user = USER;
    settings.password = PASSWORD;
    int proxyPort = 0;
    if (throughSquid) {
        squid = std::make_unique<tunnelpeer::SquidProcess>(tunnelpeer::SquidProcess::Options{
            {server.tcpPort()}, {tunnelpeer::SquidProcess::Scheme::Basic}, PROXY_USER, PROXY_PASSWORD});
        if (!squid->error().empty()) {
            state.SkipWithError(("squid: " + squid->error()).c_str());
            return;
        }
        proxyPort = squid->port();
        settings.httpProxy = "127.0.0.1:" + std::to_string(proxyPort);
        settings.proxyUser = PROXY_USER;
        settings.proxyPassword = PROXY_PASSWORD;
    }

    std::mt19937 random(std::random_device{}());
    double engineMs = 0;
    double referenceMs = 0;
    int connected = 0;
    int referenceDone = 0;
    for (auto _ : state) {
        const size_t requestsBefore = server.controlFrames(GET_CLIENT_CONFIG).size();
        double engine = engineConnectMs(settings);
        // Delivered means the server got the engine's request over the road measured.
        if (!cameOverTheRoad(server, requestsBefore, throughSquid))
            engine = -1;
        const double reference = referenceConnectMs(server.tcpPort(), proxyPort, random);
        if (engine >= 0) {
            engineMs += engine;
            ++connected;
        }
        if (reference >= 0) {
            referenceMs += reference;
            ++referenceDone;
        }
        state.SetIterationTime(engine >= 0 ? engine / 1000 : 0);
    }
    const double engineMean = connected > 0 ? engineMs / connected : 0;
    const double referenceMean = referenceDone > 0 ? referenceMs / referenceDone : 0;
    state.counters["engine_ms"] = engineMean;
    state.counters["reference_ms"] = referenceMean;
    state.counters["ratio"] = referenceMean > 0 ? engineMean / referenceMean : 0;
    state.counters["connected"] = connected;
    state.counters["reference_done"] = referenceDone;
}

} // namespace

BENCHMARK_CAPTURE(connectToTunnelServer, direct, false)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(connectToTunnelServer, squid, true)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
