// A probe without credentials against a real classic STUN server, as the relay pinhole opener
// sends one: the server must take our request and we its answer.

#include "stun/StunDetectorHarness.h"

#include "support/LoopbackSocket.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace stuntest;

// A port no one holds right now.
int freeUdpPort()
{
    int port = 0;
    const int fd = testsupport::bindLoopback(SOCK_DGRAM, port);
    ::close(fd);
    return port;
}

std::string findStund()
{
    for (const char* path : {"/usr/sbin/stund", "/usr/bin/stund"}) {
        if (::access(path, X_OK) == 0)
            return path;
    }
    return "";
}

// stund on 127.0.0.1 with 127.0.0.2 as its second address; stopped when it goes.
class Stund {
public:
    Stund(const std::string& program, int port)
    {
        const std::string portText = std::to_string(port);
        const std::string otherPort = std::to_string(freeUdpPort());
        std::vector<std::string> args = {program, "-h",     "127.0.0.1", "-a",     "127.0.0.2",
                                         "-p",    portText, "-o",        otherPort};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Goes with the test, also when the test dies.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, STDOUT_FILENO);
            ::dup2(quiet, STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Stund()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Stund(const Stund&) = delete;
    Stund& operator=(const Stund&) = delete;

    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

class StunDetectorStundPeerTest : public AgentTest {};

TEST_F(StunDetectorStundPeerTest, ACredentialFreeProbeLearnsTheMappedAddress)
{
    const std::string program = findStund();
    ASSERT_FALSE(program.empty()) << "stund is missing: install the Debian package stun-server";
    const int port = freeUdpPort();
    Stund server(program, port);
    ASSERT_TRUE(server.started());

    ProbeRecorder outcome; // outlives the agent
    AgentHost host(&reactor, "", "");
    host.agent =
        std::make_unique<StunDetector>(host.socket_.get(), InetAddr(static_cast<unsigned short>(port), 0x7f000001u));
    // Resent until the server is up. A classic server takes only user names whose length is a
    // multiple of 4.
    ASSERT_NE(host.agent->probe(&outcome, "pinhole1", "", host.agent->stunServer(), 0, false), nullptr);
    runUntil([&] { return outcome.calls > 0; });
    EXPECT_TRUE(outcome.succeeded) << outcome.failure << " " << outcome.text;
    EXPECT_EQ(outcome.text, "pinhole1");
    EXPECT_EQ(outcome.mapped, host.address());
}

} // namespace
