/*
 * Builds a test road in steps: enter a network of its own if UDP is to be blocked, start the
 * tunnel service, STUN and, on the open road, kamailio, then start the engines and wait for them
 * to connect. A step that fails puts its reason in error_ or skipReason_ and ends the
 * construction, so a caller reads those two before using the road. The servers' ports and
 * addresses go into each engine's configuration text, so the servers must be up first. Engines are
 * watched through their log files.
 */
#include "sip/peer/BaresipRoad.h"

#include "net/peer/PeerUtil.h"
#include "sip/ProxyEngine.h"
#include "tunnel/base/AuthTestSupport.h"
#include "tunnel/base/peer/ServerAccount.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace baresippeer {

namespace {

// Kamailio and the STUN primary address share this host, while the engines' tunnel connection goes
// to 127.0.0.1. The ping in answers() spells the address out, so change both together.
const char* const SERVICE_HOST = "127.0.0.2";
const char* const KAMAILIO_CONFIG = VDC_SOURCE_DIR "/scripts/demo.d/kamailio.cfg";
// The longest an engine takes to say how it reaches the service; on a blocked road its STUN
// discovery must give up first.
const int CONNECT_MS = 30000;

std::string ipProgram()
{
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(path, X_OK) == 0)
            return path;
    }
    return "";
}

std::string replaced(std::string text, const std::string& word, const std::string& value)
{
    // The search goes on after the inserted value, so a value that contains the word is not
    // replaced again. The word must not be empty: it would match everywhere and the loop would not
    // end.
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + value.size()))
        text.replace(at, word.size(), value);
    return text;
}

} // namespace

// --- RoadEngine ------------------------------------------------------------------------------

RoadEngine::RoadEngine(const Service& service, const EngineSettings& settings)
    : sipPort_(siptest::ProxyEngine::freePort()), cliPort_(siptest::ProxyEngine::freePort())
{
    std::filesystem::create_directories(dir_.file("log"));
    dir_.write("vdclient.cfg", configText(service, settings));
    // The daemon is given the folder, not the file, so vdclient.cfg must be written before this. A
    // true result covers the launch; waitConnected() tells whether the engine reached the service.
    started_ = process_.start({std::string(VDC_BINARY_DIR) + "/vdclient", "-c", dir_.str()}, dir_.file("daemon.out"));
}

RoadEngine::~RoadEngine()
{
    // Stopped while dir_ still exists, as the daemon logs into it.
    process_.stop();
}

std::string RoadEngine::configText(const Service& service, const EngineSettings& settings) const
{
    // The digest hash of user:realm:password, so the realm must be the one written as serviceRealm
    // below and the one startService() gives the service.
    const std::string hash =
        authtest::md5Hex(std::string(tunnelpeer::USER) + ":" + REALM + ":" + tunnelpeer::PASSWORD);
    std::string text = "[Logger]\nlogDir=" + dir_.file("log") + "\nlogLevel=DEBUG\nlogGroupsExclude=\n";
    if (settings.loopbackAddresses)
        text += "[Net]\nlocalAddress=127.0.0.1\n";
    // A key belongs to the section header above it, so the optional Sip keys must be appended
    // before [Stun] opens.
    text += "[Sip]\nlocalSipPort=" + std::to_string(sipPort_) + "\n";
    if (settings.loopbackAddresses)
        text += "localMediaAddress=127.0.0.1\n";
    if (!service.sipServer.empty())
        text += "proxyServerSipAddress=" + service.sipServer + "\n";
    // With 0 the key is left out and the engine's own default holds; 3 writes "maxUsers=3".
    if (settings.maxUsers > 0)
        text += "maxUsers=" + std::to_string(settings.maxUsers) + "\n";
    text += "[Stun]\nstunServers=" + service.stunAddress + "\n";
    text += "[Tunnel]\nuserId=" + std::string(tunnelpeer::USER) + "\nuserPasswordHash=" + hash +
            "\nserviceRealm=" + REALM + "\nproxyServerAddresses=127.0.0.1\nproxyServerPorts=" +
            std::to_string(service.tunnelPort) + ":false\nenableLanCheck=false\n";
    return text + "[Cli]\ncliPort=" + std::to_string(cliPort_) + "\n";
}

bool RoadEngine::waitConnected(const std::string& how, int timeoutMs) const
{
    const std::string line = "Received event state = Connected on " + how;
    // The log is read afresh at each check, and a line once written keeps counting, even if the
    // engine has lost its connection since.
    return netpeer::waitUntil([&] { return wholeLog().find(line) != std::string::npos; }, timeoutMs);
}

std::string RoadEngine::wholeLog() const
{
    std::string all = netpeer::readFile(dir_.file("daemon.out"));
    std::error_code ignored;
    // With the error code a folder that cannot be opened gives no entries instead of an exception.
    // The files come in no set order, so the joined text is not in order of time.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.file("log"), ignored))
        all += netpeer::readFile(entry.path().string());
    return all;
}

std::string RoadEngine::logTail(std::size_t bytes) const
{
    const std::string all = wholeLog();
    return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

// --- KamailioServer --------------------------------------------------------------------------

KamailioServer::KamailioServer()
{
    const std::string program = netpeer::ChildProcess::findProgram("kamailio");
    if (program.empty()) {
        error_ = "kamailio is missing: install the Debian package kamailio";
        return;
    }
    const int port = netpeer::freeLoopbackPort(true);
    address_ = std::string(SERVICE_HOST) + ":" + std::to_string(port);
    dir_.write("kamailio.cfg", replaced(netpeer::readFile(KAMAILIO_CONFIG), "@LISTEN@", address_));
    // -DD keeps kamailio in the foreground, so that process_ holds the process to stop, and -E
    // sends its log to stderr. -Y and -w keep its runtime files in this object's folder. It is
    // pinged only if the launch worked.
    if (!process_.start({program, "-f", dir_.file("kamailio.cfg"), "-DD", "-E", "-m", "64", "-M", "8", "-Y",
                         dir_.str(), "-w", dir_.str()},
                        dir_.file("kamailio.log")) ||
        !answers(port))
        error_ = "kamailio did not start:\n" + log();
}

KamailioServer::~KamailioServer()
{
    process_.stop();
}

std::string KamailioServer::log() const
{
    return netpeer::readFile(dir_.file("kamailio.log"));
}

// Ready once its worker answers: a request with no hops left is answered 483 at once.
bool KamailioServer::answers(int port) const
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound to port 0, the socket gets a free port from the kernel; getsockname() reads it back
    // for the Via header, which tells kamailio where to answer.
    socklen_t length = sizeof local;
    (void)::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    const std::string ping = "OPTIONS sip:ping@127.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                             std::to_string(ntohs(local.sin_port)) +
                             ";branch=z9hG4bK-ping\r\nMax-Forwards: 0\r\nFrom: <sip:p@127.0.0.1>;tag=p\r\n"
                             "To: <sip:p@127.0.0.2>\r\nCall-ID: ping\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, SERVICE_HOST, &to.sin_addr);
    bool answered = false;
    // UDP sent before kamailio listens is lost, so the ping is repeated: 50 tries of 200 ms, about
    // 10 seconds at most. Any datagram that arrives counts as the answer; its status is not read.
    for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
        (void)::sendto(fd, ping.data(), ping.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pollfd wait{fd, POLLIN, 0};
        answered = ::poll(&wait, 1, 200) == 1;
    }
    ::close(fd);
    return answered;
}

// --- BaresipRoad -----------------------------------------------------------------------------

BaresipRoad::BaresipRoad(Network network, int engines, const EngineSettings& settings)
{
    // Without this, writing to a peer that has died would kill the whole test program.
    netpeer::ignoreSigpipe();
    if (enterNetwork(network) && startService(network))
        (void)startEngines(network, engines, settings);
}

BaresipRoad::~BaresipRoad()
{
    // Everything started inside the network ends before the thread leaves it.
    engines_.clear();
    // The servers go in reverse order of their start; those that were not started are null and
    // reset() does nothing.
    kamailio_.reset();
    stun_.reset();
    service_.reset();
    blocked_.reset();
}

bool BaresipRoad::enterNetwork(Network network)
{
    if (network == Network::UDP_OPEN)
        return true;
    blocked_ = std::make_unique<testsupport::UdpBlockedNetwork>();
    // A refusal makes the test skip, while a network that was allowed but not entered is an error.
    if (blocked_->refused()) {
        skipReason_ = blocked_->error();
        return false;
    }
    if (!blocked_->entered()) {
        error_ = blocked_->error();
        return false;
    }
    if (network == Network::BLOCKED_LOOPBACK_ONLY)
        return true;
    // An interface of its own with a private address, as a machine on an office LAN has (a veth
    // pair: the dummy link type needs a kernel module that may be missing).
    const std::string ip = ipProgram();
    // The pair must exist before lan0 can take an address, and both ends are brought up because a
    // veth has no carrier while its peer is down.
    const std::string log = "/dev/null";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {ip, "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
             {ip, "addr", "add", std::string(LAN_ADDRESS) + "/24", "dev", "lan0"},
             {ip, "link", "set", "lan0", "up"},
             {ip, "link", "set", "lan1", "up"}}) {
        // The commands' output is dropped, so the error names the step by two arguments, such as
        // "addr add failed".
        if (!netpeer::runToEnd(args, log, 10000)) {
            error_ = "cannot give the blocked network a LAN address: " + args[1] + " " + args[2] + " failed";
            return false;
        }
    }
    return true;
}

bool BaresipRoad::startService(Network network)
{
    service_ = std::make_unique<tunnelpeer::TunnelServerProcess>(tunnelpeer::TunnelServerProcess::controlOptions(REALM));
    const std::string serviceSip = std::string(SERVICE_HOST) + ":5060";
    if (!service_->error().empty() || !service_->command("sip service") || !service_->setConfigField(1, serviceSip) ||
        !service_->command("sip router " + serviceSip) || !service_->setMediaMode("pair")) {
        error_ = "the test tunnel service did not start: " + service_->error() + "\n" + service_->log();
        return false;
    }
    // STUN on the service's host: it answers on the open road; on a blocked one nothing comes back.
    stun_ = std::make_unique<stunpeer::StunResponder>(
        std::vector<std::string>{"--primary", SERVICE_HOST, "--alternate", "127.0.0.3", "--lifetime", "120"});
    if (!stun_->error().empty()) {
        error_ = stun_->error();
        return false;
    }
    // On a blocked road kamailio_ stays null, which startEngines() turns into an empty SIP server
    // address.
    if (network == Network::UDP_OPEN) {
        kamailio_ = std::make_unique<KamailioServer>();
        if (!kamailio_->error().empty()) {
            error_ = kamailio_->error();
            return false;
        }
    }
    return true;
}

bool BaresipRoad::startEngines(Network network, int count, const EngineSettings& settings)
{
    RoadEngine::Service service{service_->tcpPort(), stun_->primary(), kamailio_ ? kamailio_->address() : ""};
    EngineSettings chosen = settings;
    // With a LAN address at hand the engine is left to find its own, as a new user's settings
    // leave it: the softphones on loopback must still be offered an address they reach.
    if (network == Network::BLOCKED_WITH_LAN_ADDRESS)
        chosen.loopbackAddresses = false;
    // All engines are launched before the first wait, so their slow STUN discoveries overlap.
    for (int n = 0; n < count; ++n) {
        engines_.push_back(std::make_unique<RoadEngine>(service, chosen));
        if (!engines_.back()->started()) {
            error_ = "vdclient did not start";
            return false;
        }
    }
    // The way is checked too: an engine that connects by the other one runs into the timeout and
    // fails the road.
    const std::string how = network == Network::UDP_OPEN ? "UDP" : "TUNNEL";
    for (const auto& engine : engines_) {
        if (!engine->waitConnected(how, CONNECT_MS)) {
            error_ = "an engine never said \"Connected on " + how + "\"\n" + report();
            return false;
        }
    }
    return true;
}

std::string BaresipRoad::report() const
{
    // Works on a half-built road as well, since startEngines() calls it on failure. Engines are
    // numbered from 1 here but from 0 in engine().
    std::string text = service_ ? "--- service\n" + service_->log() + "\n" : "";
    if (kamailio_)
        text += "--- kamailio\n" + kamailio_->log() + "\n";
    for (std::size_t n = 0; n < engines_.size(); ++n)
        text += "--- engine " + std::to_string(n + 1) + "\n" + engines_[n]->logTail() + "\n";
    return text;
}

} // namespace baresippeer
