// The engine daemon `vdclient`, started as a process.

#include "support/TempDir.h"
#include "support/UdpBlockedNetwork.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace std::chrono_literals;

namespace {

const std::string DAEMON = std::string(VDC_BINARY_DIR) + "/vdclient";

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// How a daemon is started, beyond its arguments.
struct Launch {
    std::vector<std::string> environment; // NAME=value entries that replace inherited ones
    std::vector<int> blockedSignals;      // blocked from its first instruction on: they wait
    std::string workingDirectory;         // the test's own when empty
};

// One daemon process with its standard error in a file and no descriptor of the test's but the
// standard ones; killed when the test ends early.
class Daemon {
public:
    Daemon(const std::vector<std::string>& arguments, const testsupport::TempDir& dir, const Launch& launch = {})
        : errorFile(dir.file("daemon.stderr")), outputFile(dir.file("daemon.stdout"))
    {
        std::vector<std::string> storage{DAEMON};
        storage.insert(storage.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : storage) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);

        std::vector<std::string> envStorage = launch.environment;
        for (char** variable = environ; *variable != nullptr; ++variable) {
            std::string entry(*variable);
            bool overridden = false;
            for (const std::string& own : launch.environment) {
                overridden |= entry.substr(0, entry.find('=')) == own.substr(0, own.find('='));
            }
            if (!overridden) {
                envStorage.push_back(entry);
            }
        }
        std::vector<char*> envp;
        for (std::string& entry : envStorage) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!launch.workingDirectory.empty()) {
            posix_spawn_file_actions_addchdir_np(&actions, launch.workingDirectory.c_str());
        }
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int signal : launch.blockedSignals) {
            sigaddset(&blocked, signal);
        }
        posix_spawnattr_setsigmask(&attributes, &blocked);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        spawned = posix_spawn(&pid, DAEMON.c_str(), &actions, &attributes, argv.data(), envp.data()) == 0;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Daemon()
    {
        if (spawned && !exitStatus) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // The exit code, or nothing when the process did not end in time (or ended by a signal).
    // A limit of 0 looks once.
    std::optional<int> waitForExit(std::chrono::seconds limit = 20s)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exitStatus = status;
                if (WIFEXITED(status)) {
                    return WEXITSTATUS(status);
                }
                return std::nullopt;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    std::string standardError() const { return readFile(errorFile); }
    std::string standardOutput() const { return readFile(outputFile); }

    bool spawned = false;
    pid_t pid = -1;

private:
    std::string errorFile;
    std::string outputFile;
    std::optional<int> exitStatus;
};

bool waitForText(const std::string& path, const std::string& text)
{
    for (int i = 0; i < 1000; ++i) {
        if (readFile(path).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class VdclientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(std::filesystem::exists(DAEMON)) << DAEMON; }
    testsupport::TempDir dir;
};

TEST_F(VdclientTest, RunsOnItsDirectoryAndStopsCleanlyOnSigtermSigintAndSighup)
{
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        std::string configDir = dir.file("config" + std::to_string(signal));
        std::filesystem::create_directory(configDir);
        // A settings file from an earlier run, dated in the past: the engine only reads it.
        std::string cfg = configDir + "/vdclient.cfg";
        std::ofstream(cfg) << "[Sip]\nlocalSipPort=5072\n";
        std::filesystem::last_write_time(cfg, std::filesystem::file_time_type::clock::now() - 24h);
        auto before = std::filesystem::last_write_time(cfg);

        Daemon daemon({"-c", configDir}, dir);
        ASSERT_TRUE(daemon.spawned);
        std::string log = configDir + "/logs/vdclient0.log";
        ASSERT_TRUE(waitForText(log, "Entering reactor loop")) << daemon.standardError();

        ::kill(daemon.pid, signal);
        EXPECT_EQ(daemon.waitForExit(), std::optional<int>(0)) << daemon.standardError();
        EXPECT_TRUE(waitForText(log, "Stopping QOX"));
        EXPECT_NE(readFile(log).find("localSipPort"), std::string::npos);
        EXPECT_EQ(std::filesystem::last_write_time(cfg), before);
        EXPECT_NE(readFile(cfg).find("localSipPort=5072"), std::string::npos);
    }
}

TEST_F(VdclientTest, WithoutArgumentsItUsesTheTessaronFolderInHome)
{
    Daemon daemon({}, dir, Launch{{"HOME=" + dir.str()}, {}, ""});
    ASSERT_TRUE(daemon.spawned);
    std::string log = dir.file(".tessaron/logs/vdclient0.log");
    ASSERT_TRUE(waitForText(log, "Entering reactor loop")) << daemon.standardError();
    ::kill(daemon.pid, SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), std::optional<int>(0)) << daemon.standardError();
}

// The signal is sent at once and waits, blocked, until the daemon's waiter takes it: the daemon
// is then still reading its configuration or opening its log.
TEST_F(VdclientTest, AStopSignalDuringStartUpEndsItCleanlyBeforeTheLoop)
{
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        std::string configDir = dir.file("starting" + std::to_string(signal));
        Daemon daemon({"-c", configDir}, dir, Launch{{}, {signal}, ""});
        ASSERT_TRUE(daemon.spawned);
        ::kill(daemon.pid, signal);
        EXPECT_EQ(daemon.waitForExit(), std::optional<int>(0)) << daemon.standardError();
        std::string log = readFile(configDir + "/logs/vdclient0.log");
        EXPECT_NE(log.find("Stop requested during start-up"), std::string::npos) << log;
        EXPECT_NE(log.find("Stopping QOX"), std::string::npos);
        EXPECT_EQ(log.find("Entering reactor loop"), std::string::npos);
    }
}

// Context switches of all the threads of a process so far.
long contextSwitches(pid_t pid)
{
    long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::istringstream status(readFile(task.path().string() + "/status"));
        std::string line;
        while (std::getline(status, line)) {
            // Waking up is voluntary; being pre-empted on a busy machine is not the daemon's doing.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                total += std::stol(line.substr(line.find(':') + 1));
            }
        }
    }
    return total;
}

// Whether the process, within the limit, spends one whole window with at most `most` context
// switches. The tail of its start-up may run late on a busy machine and fill the first windows, and
// a window in which this thread itself woke late says the machine was too busy to run the process
// either, so it proves nothing; a process that keeps waking never has a quiet window.
bool quietWindowWithin(pid_t pid, std::chrono::milliseconds window, long most, std::chrono::seconds limit, long& fewest)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    fewest = LONG_MAX;
    while (std::chrono::steady_clock::now() + window <= deadline) {
        const long before = contextSwitches(pid);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(window);
        const bool onTime = std::chrono::steady_clock::now() - start < window + 250ms;
        const long switches = contextSwitches(pid) - before;
        if (onTime) {
            fewest = std::min(fewest, switches);
        }
        if (onTime && switches <= most) {
            return true;
        }
    }
    return false;
}

// Nothing to do, nothing to wake for: the signal waiter sleeps until a signal comes, the
// reactor until a socket or a timer needs it, and the SIP stack until its next timer. An idle
// daemon wakes well under once a second; a poll of 200 ms or faster anywhere shows above the
// allowance.
TEST_F(VdclientTest, AnIdleDaemonWakesOnlyForTheSipTicks)
{
    constexpr long sipTicks = 1500 / 200;
    Daemon daemon({"-c", dir.str()}, dir);
    ASSERT_TRUE(daemon.spawned);
    ASSERT_TRUE(waitForText(dir.file("logs/vdclient0.log"), "Entering reactor loop")) << daemon.standardError();
    // Read from the process's own task list: a count of none would pass without looking.
    ASSERT_GT(contextSwitches(daemon.pid), 0);
    long fewest = 0;
    EXPECT_TRUE(quietWindowWithin(daemon.pid, 1500ms, 3 + sipTicks + sipTicks / 5, 20s, fewest))
        << "the quietest 1.5 s had " << fewest << " context switches";
    ::kill(daemon.pid, SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), std::optional<int>(0)) << daemon.standardError();
}

// The soft and hard "Max open files" of a running process.
std::pair<std::string, std::string> descriptorLimits(pid_t pid)
{
    std::istringstream limits(readFile("/proc/" + std::to_string(pid) + "/limits"));
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream fields(line.substr(std::string("Max open files").size()));
            std::pair<std::string, std::string> found;
            fields >> found.first >> found.second;
            return found;
        }
    }
    return {};
}

// Every client, connection and port takes a descriptor: the soft limit a shell hands down is
// raised to what the system allows the process.
TEST_F(VdclientTest, RaisesItsDescriptorLimitToTheHardLimitAtStart)
{
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max <= 256 || own.rlim_max == RLIM_INFINITY) {
        GTEST_SKIP() << "the hard descriptor limit here leaves nothing to raise";
    }
    rlimit lowered = own;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    Daemon daemon({"-c", dir.str()}, dir); // inherits the lowered limit
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_TRUE(daemon.spawned);
    ASSERT_TRUE(waitForText(dir.file("logs/vdclient0.log"), "Entering reactor loop")) << daemon.standardError();
    const std::string hard = std::to_string(own.rlim_max);
    EXPECT_EQ(descriptorLimits(daemon.pid), std::make_pair(hard, hard));
    EXPECT_NE(daemon.standardOutput().find("vdclient: descriptor limit raised from 256 to " + hard + "\n"),
              std::string::npos)
        << daemon.standardOutput();
    ::kill(daemon.pid, SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), std::optional<int>(0)) << daemon.standardError();
}

// Whether the socket type can bind 127.0.0.1:port right now.
bool canBind(int type, int port)
{
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// In a network of its own, so that no other engine of the test run holds the port.
TEST_F(VdclientTest, ListensForSipOnTheDefaultPortOverUdpAndTcp)
{
    testsupport::UdpBlockedNetwork network;
    if (network.refused())
        GTEST_SKIP() << network.error();
    ASSERT_TRUE(network.entered()) << network.error();
    dir.write("vdclient.cfg", "[Net]\nlocalAddress=127.0.0.1\n");
    Daemon daemon({"-c", dir.str()}, dir);
    ASSERT_TRUE(daemon.spawned);
    const std::string log = dir.file("logs/vdclient0.log");
    ASSERT_TRUE(waitForText(log, "SIP stack up&running, listening for SIP on 127.0.0.1:5061")) << readFile(log);
    EXPECT_FALSE(canBind(SOCK_DGRAM, 5061));
    EXPECT_FALSE(canBind(SOCK_STREAM, 5061));
    ::kill(daemon.pid, SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), std::optional<int>(0)) << daemon.standardError();
    EXPECT_TRUE(canBind(SOCK_STREAM, 5061));
}

// Asked for help it answers on standard output and ends well; a line it cannot read is a usage
// error. Neither runs an engine, so no folder is made after an option in the working directory.
TEST_F(VdclientTest, HelpAndBadArgumentsPrintTheUsageAndRunNoEngine)
{
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0}, {{"-h"}, 0},        {{"-c"}, 2},           {{"-x"}, 2},
        {{"-x", "somewhere"}, 2}, {{"one", "two"}, 2}, {{"-c", dir.str(), "-c"}, 2},
    };
    const std::string workingDirectory = dir.file("cwd");
    std::filesystem::create_directory(workingDirectory);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        Daemon daemon(c.arguments, dir, Launch{{"HOME=" + dir.file("home")}, {}, workingDirectory});
        ASSERT_TRUE(daemon.spawned);
        EXPECT_EQ(daemon.waitForExit(), std::optional<int>(c.exitCode)) << daemon.standardError();
        const std::string usage = "usage: vdclient [-c config-directory]";
        const std::string shown = c.exitCode == 0 ? daemon.standardOutput() : daemon.standardError();
        EXPECT_NE(shown.find(usage), std::string::npos) << shown;
        EXPECT_TRUE(std::filesystem::is_empty(workingDirectory));
        EXPECT_FALSE(std::filesystem::exists(dir.file("home")));
    }
}

// A socket held on loopback, port chosen by the system, listening when it is TCP.
class HeldPort {
public:
    explicit HeldPort(int type) : fd(::socket(AF_INET, type, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            (type != SOCK_STREAM || ::listen(fd, 1) == 0) &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~HeldPort() { ::close(fd); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    int fd;
    int port = 0;
};

TEST_F(VdclientTest, TakenSipAndCommandPortsAreReportedOnStandardError)
{
    HeldPort sip(SOCK_DGRAM);
    HeldPort cli(SOCK_STREAM);
    ASSERT_NE(sip.port, 0);
    ASSERT_NE(cli.port, 0);
    dir.write("vdclient.cfg", "[Net]\nlocalAddress=127.0.0.1\n[Sip]\nlocalSipPort=" + std::to_string(sip.port) +
                                  "\n[Cli]\ncliAddress=127.0.0.1\ncliPort=" + std::to_string(cli.port) + "\n");
    Daemon daemon({"-c", dir.str()}, dir);
    ASSERT_TRUE(daemon.spawned);
    const std::string log = dir.file("logs/vdclient0.log");
    ASSERT_TRUE(waitForText(log, "Entering reactor loop")) << daemon.standardError();
    const std::string shown = daemon.standardError();
    EXPECT_NE(shown.find("ERROR: Could not listen for SIP on port " + std::to_string(sip.port)), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("ERROR: Could not listen for commands on 127.0.0.1:" + std::to_string(cli.port)),
              std::string::npos)
        << shown;
    EXPECT_NE(readFile(log).find("MAJOR ERROR: Failed binding to SIP port " + std::to_string(sip.port)),
              std::string::npos);
    ::kill(daemon.pid, SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), std::optional<int>(0)) << daemon.standardError();
}

} // namespace
