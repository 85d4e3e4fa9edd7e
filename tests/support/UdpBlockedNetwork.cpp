/*
 * Moves the calling thread into a fresh network namespace and shapes its routing by running the ip
 * program once per entry of a command table. The constructor saves a descriptor of the old
 * namespace, unshares, then runs the table; a failure there takes the thread back at once. The
 * destructor goes back only if entry succeeded, then closes the descriptor. Because the namespace
 * belongs to a thread, the object must be destroyed on the thread that made it.
 */
#include "support/UdpBlockedNetwork.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace testsupport {

namespace {

const char* const IP_PROGRAMS[] = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};

// Takes the first candidate that is executable; an empty result makes setUp() fail before any
// command runs.
std::string ipProgram()
{
    for (const char* path : IP_PROGRAMS) {
        if (::access(path, X_OK) == 0)
            return path;
    }
    return "";
}

// The commands, in order: a route to 127.0.0.2 that leads nowhere, chosen for UDP only.
const std::vector<std::vector<std::string>> SET_UP = {
    {"link", "set", "lo", "up"},
    {"link", "add", "blk0", "type", "veth", "peer", "name", "blk1"},
    {"link", "set", "blk0", "up"},
    {"link", "set", "blk1", "up"},
    {"neigh", "add", "127.0.0.2", "lladdr", "02:00:00:00:00:01", "dev", "blk0", "nud", "permanent"},
    {"route", "add", "127.0.0.2/32", "dev", "blk0", "table", "100"},
    // The local table answers every loopback address first; it moves behind the UDP rule.
    {"rule", "add", "pref", "100", "lookup", "local"},
    {"rule", "del", "pref", "0"},
    {"rule", "add", "pref", "10", "ipproto", "udp", "to", "127.0.0.2", "lookup", "100"},
};

// Runs `ip` with the arguments, quietly, in the calling thread's namespace; its exit status.
int runIp(const std::string& program, const std::vector<std::string>& args)
{
    // The argv pointers point into these strings, so the list must be complete before they are
    // taken and must outlive the spawn.
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn returns its error number directly. The child inherits this thread's namespace,
    // which is why the commands change the new network and not the machine's.
    const int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit code of 2 comes back as 2; a child killed by a signal gives -1, like a failed spawn.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& w : words)
        text += (text.empty() ? "" : " ") + w;
    return text;
}

} // namespace

UdpBlockedNetwork::UdpBlockedNetwork()
{
    // Uses thread-self, not self, since unshare moves just this thread and the main thread may be
    // elsewhere. The open descriptor is the way back, and O_CLOEXEC keeps it out of the ip
    // processes.
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) {
        error_ = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
        return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        // Set for a failed unshare alone, so a test can tell a skip from a broken setup.
        refused_ = true;
        // scripts/test counts the skips by this text's start.
        error_ = std::string(NO_NAMESPACE) + "unshare -n refused here (" + std::strerror(errno) +
                 "): a network namespace of the test's own needs CAP_SYS_ADMIN";
        return;
    }
    entered_ = setUp();
    if (!entered_)
        leave();
}

UdpBlockedNetwork::~UdpBlockedNetwork()
{
    if (entered_)
        leave();
    if (home_ >= 0)
        ::close(home_);
}

bool UdpBlockedNetwork::setUp()
{
    const std::string program = ipProgram();
    if (program.empty()) {
        error_ = "ip is missing: install the Debian package iproute2";
        return false;
    }
    // Later commands build on earlier ones (the route needs blk0), so the first failure ends the
    // setup.
    for (const std::vector<std::string>& args : SET_UP) {
        const int status = runIp(program, args);
        if (status != 0) {
            error_ = "ip " + joined(args) + " failed (status " + std::to_string(status) + ")";
            return false;
        }
    }
    return true;
}

// A failed return is appended after "; ", so the setup error that led here is kept.
void UdpBlockedNetwork::leave()
{
    // The namespace goes with its last user: this thread, unless something made here lives on.
    if (::setns(home_, CLONE_NEWNET) != 0)
        error_ += std::string(error_.empty() ? "" : "; ") + "cannot go back: " + std::strerror(errno);
}

} // namespace testsupport
