#pragma once

#include "net/peer/ChildProcess.h"
#include "support/TempDir.h"

#include <chrono>
#include <string>
#include <vector>

namespace sippeer {

// sipp run as a SIP client or server on loopback only (its SIP, media and control sockets), with
// a scenario file from tests/sipstack/peer/scenarios. Its statistics, errors, screens and message
// trace go to a folder of its own. It is killed when its time limit is up or when the object
// goes, whichever comes first; sipp's own global time-out ends it even if the test dies.
//
// Every scenario there ends with a plain <pause/>: the call lingers for Options::lingerMs to
// answer UDP retransmissions again. Over TCP a call still lingering when its peer closes the
// connection counts as failed, so there a server lingers less than its client, and a server is
// ended with finish() after its client.
class SippProcess {
public:
    enum class Role { Client, Server };
    enum class Transport { Udp, Tcp };

    struct Options {
        Role role = Role::Client;
        // A file name in tests/sipstack/peer/scenarios, or a full path.
        std::string scenario;
        Transport transport = Transport::Udp;
        // The address of its SIP, media and control sockets: one of 127/8.
        std::string host = "127.0.0.1";
        // The local port; 0: a free one.
        int port = 0;
        // A client's peer on 127.0.0.1.
        int remotePort = 0;
        // Calls made (client) or answered (server) before sipp ends by itself; 0: no limit.
        int calls = 1;
        // Calls a client starts per second.
        int rate = 50;
        // Percentage of messages sipp drops as if lost, sent and received alike (UDP only).
        int lostPercent = 0;
        // 0 asks for the shortest linger sipp ends reliably, 1 ms.
        int lingerMs = 200;
        std::chrono::milliseconds timeLimit{10000};
        // The message trace costs time at high rates.
        bool traceMessages = true;
        std::vector<std::string> extraArguments;
    };

    struct Outcome {
        // sipp's exit status: 0 every call succeeded, 1 some failed, 254 a socket could not be
        // bound, 255 a fatal error; -1 when it was killed (its time limit) or did not run.
        int exitCode = -1;
        // From its final statistics; -1 when they were not written.
        long successful = -1;
        long failed = -1;
        long retransmissions = -1;

        bool allSucceeded() const { return exitCode == 0 && failed == 0; }
    };

    explicit SippProcess(Options options);
    ~SippProcess();
    SippProcess(const SippProcess&) = delete;
    SippProcess& operator=(const SippProcess&) = delete;

    // Starts sipp; a server is waited for until it listens (on a free port taken meanwhile by
    // someone else, another one is tried). False with error() when it does not run.
    bool start();
    // Waits until sipp ends by itself (its call count reached) or its time limit.
    Outcome wait();
    // A client from start to end.
    Outcome run();
    // Asks sipp to start no more calls and to end once its calls are over (a server after its
    // client), then waits for that.
    Outcome finish();

    int port() const { return port_; }
    // The process id sipp runs or ran under.
    pid_t processId() const { return processId_; }
    const std::string& error() const { return error_; }
    // The messages sent and received, as sipp traced them.
    std::string messages() const;
    // Why it did not run, what sipp printed, its unexpected messages and its last screens: for
    // failure reports.
    std::string report() const;

private:
    std::vector<std::string> arguments() const;
    bool launch();
    bool listening() const;
    int remainingMs() const;
    Outcome outcome(int exitCode) const;

    Options options_;
    std::string program_;
    testsupport::TempDir dir_;
    netpeer::ChildProcess process_;
    int port_ = -1;
    pid_t processId_ = -1;
    std::chrono::steady_clock::time_point deadline_;
    std::string error_;
};

} // namespace sippeer
