// The stun-test program, run as a process.

#include "stun/peer/StundProcess.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

// POSIX leaves the declaration of this variable to the program; the child gets the environment of
// the test through it.
extern char** environ;

namespace {

const std::string PROGRAM = std::string(VDC_BINARY_DIR) + "/stun-test";

// The status stays -1 when the program could not be started or was ended by a signal, so neither
// can pass for the exit codes 0 and 1 that the tests expect.
struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program to its end, with standard output and standard error sent to two files in a
// temporary directory. Files take output of any length, whereas a pipe that nobody reads could
// fill up and block the child.
ProgramRun runProgram(const std::vector<std::string>& arguments)
{
    testsupport::TempDir dir;
    // Owns the argument texts that argv points into, so it must not change once the pointers are
    // taken. The first entry is the program's own path, as argv[0].
    std::vector<std::string> storage{PROGRAM};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : storage) {
        argv.push_back(argument.data());
    }
    // posix_spawn() finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ProgramRun run;
    pid_t pid = -1;
    // Returns 0 on success and an error number otherwise. Waiting is only right after success:
    // with pid still -1, waitpid() would wait for any child.
    if (posix_spawn(&pid, PROGRAM.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The files must be read here, before the temporary directory goes away on return.
    run.out = dir.read("out");
    run.err = dir.read("err");
    return run;
}

TEST(StunTestToolProgramTest, WrongArgumentsPrintTheUsage)
{
    // Covers no server at all, an argument too many, and test numbers that are no number, have a
    // trailing letter or are negative. A call for help counts as wrong usage too: status 1 and the
    // text on standard error.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-v"},
        {"127.0.0.1", "nat", "extra"},
        {"127.0.0.1", "one"},
        {"127.0.0.1", "1x"},
        {"127.0.0.1", "-1"},
        {"--help"},
    };
    for (const std::vector<std::string>& arguments : cases) {
        const ProgramRun run = runProgram(arguments);
        const std::string shown = arguments.empty() ? "(none)" : arguments.back();
        EXPECT_EQ(run.status, 1) << shown;
        // Searching backwards from position 0 can match only at the start, so this checks the
        // first line and allows the lines on the options after it.
        EXPECT_EQ(run.err.rfind("usage: stun-test SERVER[:PORT] [TEST-NUMBER | nat] [-v]\n", 0), 0u) << shown;
        EXPECT_EQ(run.out, "") << shown;
    }
}

// A port that is no port is refused, not taken as the default one.
TEST(StunTestToolProgramTest, APortThatIsNotANumberFrom1024To65534IsRefused)
{
    // 1023 and 65535 lie just outside the accepted range, and "3478x" begins with a valid port, so
    // reading only the leading digits would let it through.
    for (const std::string port : {"abc", "", "80", "1023", "65535", "3478x", "-1"}) {
        const ProgramRun run = runProgram({"127.0.0.1:" + port, "1"});
        EXPECT_EQ(run.status, 1) << port;
        EXPECT_EQ(run.err, "stun-test: the port '" + port + "' is not a number from 1024 to 65534\n" +
                               "usage: stun-test SERVER[:PORT] [TEST-NUMBER | nat] [-v]\n" +
                               "  TEST-NUMBER  run one test (1-5, 10, 11) and print the mapped address\n" +
                               "  nat          classify the NAT in front of this host (the default)\n" +
                               "  -v           trace the exchange\n")
            << port;
        EXPECT_EQ(run.out, "") << port;
    }
}

TEST(StunTestToolProgramTest, AnUnknownTestNumberIsAnError)
{
    // 7 is a proper number, so it passes the check of the arguments, but it is not among the tests
    // 1-5, 10 and 11. The error therefore comes without the usage text.
    const ProgramRun run = runProgram({"127.0.0.1:" + std::to_string(stuntest::freeUdpPort()), "7"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Test 7 is unkown\n");
    // Refused before any exchange: no word of an answer.
    EXPECT_EQ(run.out, "");
}

TEST(StunTestToolProgramTest, AServerThatCannotBeUsedIsAnError)
{
    // The top-level domain "invalid" is reserved and has no hosts, so the look-up fails on every
    // machine.
    const ProgramRun run = runProgram({"nosuch.invalid:3478"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("stun-test: cannot use server nosuch.invalid:3478\n"), std::string::npos) << run.err;
}

TEST(StunTestToolProgramTest, ARunAgainstAServerPrintsTheResult)
{
    const std::string stund = stuntest::findStund();
    ASSERT_FALSE(stund.empty()) << "stund is missing: install the Debian package stun-server";
    const int port = stuntest::freeUdpPort();
    stuntest::Stund server(stund, port);
    ASSERT_TRUE(server.started());
    const std::string address = "127.0.0.1:" + std::to_string(port);

    // A started process may not have its socket open yet; without this wait the first run could go
    // unanswered.
    ASSERT_TRUE(server.waitUntilAnswering());

    const ProgramRun test1 = runProgram({address, "1"});
    EXPECT_EQ(test1.status, 0) << test1.err;
    // Only the beginning is compared, because the mapped port differs from run to run.
    EXPECT_EQ(test1.out.rfind("Test 1: mapped address 127.0.0.1:", 0), 0u) << test1.out;

    const ProgramRun nat = runProgram({address, "nat"});
    EXPECT_EQ(nat.status, 0) << nat.err;
    EXPECT_EQ(nat.out, "NAT type: open: public address, no filtering (2)\nPreserves port: yes\nHairpin: yes\n");

    // Without a test number the program does the NAT classification, here with the trace on
    // standard error.
    const ProgramRun verbose = runProgram({address, "-v"});
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_NE(verbose.err.find("test I = 1\n"), std::string::npos) << verbose.err;
}

} // namespace
