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
#include "tunnel/base/peer/ServerAccount.h"
#include "tunnel/base/peer/SquidProcess.h"
#include "tunnel/base/peer/TunnelServerProcess.h"

#include "PlainClient.h"

#include <openssl/evp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>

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

std::string base64(const std::string& text)
{
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<size_t>(n));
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
    if (!plainclient::logIn(client, "bench-reference", freshCnonce(random)) || !getClientConfig(client))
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
