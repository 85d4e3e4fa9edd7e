#include "sipstack/peer/SippProcess.h"

#include "net/peer/PeerUtil.h"
#include "support/FailureTail.h"

#include <arpa/inet.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

namespace sippeer {

namespace {

const char* const LOOPBACK = "127.0.0.1";
const int START_ATTEMPTS = 5;
// sipp's exit status when it cannot bind a socket.
const int BIND_FAILED = 254;
// sipp's own time-out, past ours, ends it should the test die before killing it.
const int OWN_TIMEOUT_SLACK_S = 2;
// The state column of a listening socket in /proc/net/tcp.
const char* const TCP_LISTEN = "0A";
// A call that reaches sipp as it starts (its socket bound, its clock not read yet) and ends in a
// pause of 0 ms stays in that pause until sipp's global time-out; 1 ms ends it as it should.
const int SHORTEST_LINGER_MS = 1;

std::vector<std::string> split(const std::string& line, char separator)
{
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, separator))
        fields.push_back(field);
    return fields;
}

// A value of the last row of sipp's statistics file, by its column name; -1 when missing.
long statistic(const std::vector<std::string>& names, const std::vector<std::string>& values, const std::string& name)
{
    const auto it = std::find(names.begin(), names.end(), name);
    const auto column = static_cast<size_t>(it - names.begin());
    if (it == names.end() || column >= values.size())
        return -1;
    try {
        return std::stol(values[column]);
    } catch (const std::exception&) {
        return -1;
    }
}

// The end of a log: sipp repeats its screens, the last ones count.
std::string tailOf(const std::string& text)
{
    const size_t keep = 6000;
    return text.size() > keep ? text.substr(text.size() - keep) : text;
}

// The inodes of the sockets bound to host:port in a /proc/net table (for TCP: listening).
std::vector<std::string> socketsInTable(const std::string& table, const std::string& host, int port,
                                        const std::string& wantedState)
{
    in_addr address{};
    (void)::inet_pton(AF_INET, host.c_str(), &address);
    std::ostringstream local;
    // The table shows the address's four bytes read as one native 32-bit number.
    local << std::uppercase << std::hex << std::setfill('0') << std::setw(8) << address.s_addr << ":";
    local.width(4);
    local.fill('0');
    local << port;
    std::vector<std::string> inodes;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, localAddress, remoteAddress, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> localAddress >> remoteAddress >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        if (localAddress == local.str() && (wantedState.empty() || state == wantedState))
            inodes.push_back(inode);
    }
    return inodes;
}

// Whether the process holds one of these sockets (and not someone else on the same port).
bool holdsSocket(pid_t pid, const std::vector<std::string>& inodes)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        for (const std::string& inode : inodes) {
            if (target == "socket:[" + inode + "]")
                return true;
        }
    }
    return false;
}

// Whether the process runs the program already: between fork and exec the child is still a
// copy of the test, holding the test's own sockets (close-on-exec ones included).
bool runsProgram(pid_t pid, const std::string& program)
{
    std::error_code unreadable;
    const std::filesystem::path image =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", unreadable);
    std::error_code unresolved;
    const std::filesystem::path wanted = std::filesystem::canonical(program, unresolved);
    return !unreadable && !unresolved && image == wanted;
}

// A child that has ended but is not reaped yet.
bool ended(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t afterName = stat.rfind(')');
    return afterName == std::string::npos || stat.compare(afterName, 3, ") Z") == 0;
}

} // namespace

SippProcess::SippProcess(Options options)
    : options_(std::move(options)),
      program_(netpeer::ChildProcess::findProgram("sipp"))
{
    if (program_.empty())
        error_ = "the sipp program is missing: install the Debian package sip-tester";
}

SippProcess::~SippProcess()
{
    testsupport::printTailOnFailure("sipp " + options_.scenario + " (pid " + std::to_string(processId_) + ")",
                                    report() + "\nmessages:\n" + tailOf(messages()), 20000);
    // Nothing of a run still going is wanted any more; sipp would first wait for its calls.
    if (process_.pid() > 0)
        ::kill(process_.pid(), SIGKILL);
    process_.stop();
}

bool SippProcess::start()
{
    if (program_.empty())
        return false;
    deadline_ = std::chrono::steady_clock::now() + options_.timeLimit;
    for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
        if (!launch())
            return false;
        if (options_.role == Role::Client)
            return true;
        netpeer::waitUntil([&] { return listening() || ended(process_.pid()); }, remainingMs());
        if (listening())
            return true;
        const int status = process_.waitExit(remainingMs());
        if (status != BIND_FAILED || options_.port != 0)
            break;
    }
    error_ = "sipp did not start: " + report();
    return false;
}

SippProcess::Outcome SippProcess::wait()
{
    int status = process_.waitExit(remainingMs());
    // A free port taken by someone else before sipp bound it: another one.
    for (int attempt = 1; status == BIND_FAILED && options_.port == 0 && attempt < START_ATTEMPTS; ++attempt) {
        if (!launch())
            break;
        status = process_.waitExit(remainingMs());
    }
    return outcome(status);
}

SippProcess::Outcome SippProcess::run()
{
    if (!start())
        return Outcome{};
    return wait();
}

SippProcess::Outcome SippProcess::finish()
{
    if (process_.pid() > 0)
        ::kill(process_.pid(), SIGUSR1);
    return wait();
}

bool SippProcess::launch()
{
    port_ = options_.port != 0 ? options_.port : netpeer::ephemeralLoopbackPort(options_.transport == Transport::Udp);
    if (port_ <= 0 || !process_.start(arguments(), dir_.file("output.log"))) {
        error_ = "cannot start " + program_;
        return false;
    }
    processId_ = process_.pid();
    return true;
}

std::vector<std::string> SippProcess::arguments() const
{
    const bool client = options_.role == Role::Client;
    const std::string scenario = options_.scenario.find('/') == std::string::npos
                                     ? VDC_SOURCE_DIR "/tests/sipstack/peer/scenarios/" + options_.scenario
                                     : options_.scenario;
    const long ownTimeoutS = std::chrono::ceil<std::chrono::seconds>(options_.timeLimit).count() + OWN_TIMEOUT_SLACK_S;
    std::vector<std::string> args{program_};
    if (client)
        args.push_back(std::string(LOOPBACK) + ":" + std::to_string(options_.remotePort));
    const std::vector<std::string> common{
        "-sf", scenario, "-t", options_.transport == Transport::Udp ? "u1" : "t1",
        // SIP, media and control sockets on loopback only.
        "-i", options_.host, "-mi", options_.host, "-ci", options_.host, "-bind_local", "-p", std::to_string(port_),
        "-nostdin", "-d", std::to_string(std::max(options_.lingerMs, SHORTEST_LINGER_MS)), "-r", std::to_string(options_.rate), "-timeout",
        std::to_string(ownTimeoutS) + "s", "-timeout_error",
        // Files in our folder only; sipp writes no other.
        "-trace_stat", "-stf", dir_.file("stat.csv"), "-trace_err", "-error_file", dir_.file("errors.log"),
        "-trace_screen", "-screen_file", dir_.file("screen.log")};
    args.insert(args.end(), common.begin(), common.end());
    if (options_.calls > 0)
        args.insert(args.end(), {"-m", std::to_string(options_.calls)});
    if (options_.lostPercent > 0)
        args.insert(args.end(), {"-lost", std::to_string(options_.lostPercent)});
    if (options_.traceMessages)
        args.insert(args.end(), {"-trace_msg", "-message_file", dir_.file("messages.log")});
    args.insert(args.end(), options_.extraArguments.begin(), options_.extraArguments.end());
    return args;
}

bool SippProcess::listening() const
{
    const bool udp = options_.transport == Transport::Udp;
    return runsProgram(process_.pid(), program_) &&
           holdsSocket(process_.pid(), socketsInTable(udp ? "/proc/net/udp" : "/proc/net/tcp", options_.host, port_,
                                                      udp ? "" : TCP_LISTEN));
}

int SippProcess::remainingMs() const
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long>(0, left.count()));
}

SippProcess::Outcome SippProcess::outcome(int exitCode) const
{
    Outcome result;
    result.exitCode = exitCode;
    const std::vector<std::string> lines = testsupport::readLines(dir_.file("stat.csv"));
    if (lines.size() < 2)
        return result;
    const std::vector<std::string> names = split(lines.front(), ';');
    const std::vector<std::string> values = split(lines.back(), ';');
    result.successful = statistic(names, values, "SuccessfulCall(C)");
    result.failed = statistic(names, values, "FailedCall(C)");
    result.retransmissions = statistic(names, values, "Retransmissions(C)");
    return result;
}

std::string SippProcess::messages() const
{
    return dir_.read("messages.log");
}

std::string SippProcess::report() const
{
    return error_ + "\nsipp output:\n" + tailOf(dir_.read("output.log")) + "\nunexpected messages:\n" +
           tailOf(dir_.read("errors.log")) + "\nlast screens:\n" + tailOf(dir_.read("screen.log"));
}

} // namespace sippeer
