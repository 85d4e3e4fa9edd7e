#pragma once

// The relays the SIP load benchmarks put between two sipp: the engine's proxy in-process on a
// thread of its own, and kamailio from Debian's packages as the reference. Each says where the
// client sends and what the relaying costs in CPU time.

#include "net/peer/ChildProcess.h"
#include "sip/CProxy.h"
#include "sip/ProxyEngine.h"
#include "support/LoopbackSocket.h"
#include "support/TempDir.h"
#include "thread/TimeValue.h"

#include "ProcessMeasures.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace benchrelays {

using benchmeasures::cpuSecondsOfThread;
using benchmeasures::threadIds;

inline std::vector<std::string> statFields(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t afterName = text.rfind(')');
    if (afterName == std::string::npos) {
        return {};
    }
    std::istringstream rest(text.substr(afterName + 2));
    return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

// The CPU time of a process and its children that still run (user and system).
inline double cpuSecondsOfProcessTree(pid_t root)
{
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    double seconds = 0;
    if (DIR* processes = opendir("/proc")) {
        while (const dirent* entry = readdir(processes)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0) {
                continue;
            }
            // After the name: state, ppid, ... utime is field 14 and stime 15 of the whole line.
            const std::vector<std::string> fields = statFields(pid);
            if (fields.size() > 12 && (pid == root || std::stoi(fields[1]) == root)) {
                seconds += (std::stod(fields[11]) + std::stod(fields[12])) / tick;
            }
        }
        closedir(processes);
    }
    return seconds;
}

// netstat -su's "receive buffer errors": every UDP socket of the system.
inline long systemReceiveBufferErrors()
{
    std::ifstream in("/proc/net/snmp");
    std::string names;
    std::string values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("Udp:", 0) != 0) {
            continue;
        }
        std::istringstream n(names);
        std::istringstream v(values);
        std::string name;
        std::string value;
        while (n >> name && v >> value) {
            if (name == "RcvbufErrors") {
                return std::stol(value);
            }
        }
    }
    return 0;
}

// A relay on the road: where the client sends, and what it costs.
class Relay {
public:
    virtual ~Relay() = default;
    virtual int port() const = 0;
    virtual double cpuSeconds() const = 0;
    // The SIP stack's own thread alone (the reference: none).
    virtual double stackCpuSeconds() const { return 0; }
};

// The engine's proxy on a thread of its own (the engine thread), forwarding to the server.
class EngineRelay : public Relay {
public:
    // Set on the engine thread: the settings before the proxy starts, then the started proxy.
    struct Setup {
        std::function<void(siptest::ProxyEngine&)> configure;
        std::function<void(CProxy&)> started;
    };

    explicit EngineRelay(int serverPort, Setup setup = {}) : setup_(std::move(setup))
    {
        thread_ = std::thread([this, serverPort] { run(serverPort); });
        std::unique_lock<std::mutex> lock(mutex_);
        started_.wait(lock, [this] { return ready_; });
    }
    ~EngineRelay() override
    {
        stopping_ = true;
        thread_.join();
    }
    int port() const override { return port_; }
    double cpuSeconds() const override
    {
        double seconds = 0;
        for (int id : threads_) {
            seconds += cpuSecondsOfThread(id);
        }
        return seconds;
    }
    double stackCpuSeconds() const override
    {
        double seconds = 0;
        for (std::size_t i = 1; i < threads_.size(); ++i) {
            seconds += cpuSecondsOfThread(threads_[i]);
        }
        return seconds;
    }

private:
    void run(int serverPort)
    {
        pthread_setname_np(pthread_self(), "engine");
        siptest::ProxyEngine engine;
        (void)engine.config.setProxyServersSipAddress("127.0.0.1:" + std::to_string(serverPort));
        if (setup_.configure) {
            setup_.configure(engine);
        }
        CProxy proxy(&engine.config);
        const std::set<int> before = threadIds();
        proxy.start();
        if (setup_.started) {
            setup_.started(proxy);
        }
        // The engine thread first, then what the start made: the stack's thread.
        std::vector<int> threads{static_cast<int>(::syscall(SYS_gettid))};
        for (int id : threadIds()) {
            if (before.count(id) == 0) {
                threads.push_back(id);
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            threads_ = threads;
            port_ = proxy.getSipPort();
            ready_ = true;
        }
        started_.notify_all();
        while (!stopping_) {
            TimeValue slice(0, 20000);
            engine.reactor.handle_events(&slice);
        }
        proxy.stop();
    }

    Setup setup_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable started_;
    bool ready_ = false;
    std::atomic<bool> stopping_{false};
    std::vector<int> threads_;
    int port_ = 0;
};

// The reference: kamailio with one UDP worker running a routing script, every request relayed
// statefully to the server.
class KamailioRelay : public Relay {
public:
    struct Script {
        // Beside tm, sl and maxfwd.
        std::vector<std::string> modules;
        // What request_route does once the hops are counted; "$server" stands for the server's port.
        std::string route;
    };

    // Every request relayed to the server as it came.
    static Script plainRelay() { return {{}, "  t_relay_to_udp(\"127.0.0.1\", \"$server\");\n"}; }

    KamailioRelay(int serverPort, const Script& script)
    {
        ::close(testsupport::bindLoopback(SOCK_DGRAM, port_));
        const std::string config = dir_.file("kamailio.cfg");
        writeConfig(config, script, serverPort);
        const std::string program = netpeer::ChildProcess::findProgram("kamailio");
        if (program.empty()) {
            error_ = "kamailio is missing (Debian package kamailio)";
            return;
        }
        if (!process_.start(
                {program, "-f", config, "-DD", "-E", "-m", "2048", "-M", "32", "-Y", dir_.str(), "-w", dir_.str()},
                dir_.file("kamailio.log"))) {
            error_ = "kamailio did not start";
            return;
        }
        // Ready once its worker answers: a request with no hops left is answered 483 at once.
        if (!answers()) {
            error_ = "kamailio did not answer: " + netpeer::readFile(dir_.file("kamailio.log"));
        }
    }
    ~KamailioRelay() override { process_.stop(); }

    int port() const override { return port_; }
    double cpuSeconds() const override { return cpuSecondsOfProcessTree(process_.pid()); }
    const std::string& error() const { return error_; }

private:
    void writeConfig(const std::string& path, const Script& script, int serverPort) const
    {
        std::ofstream out(path);
        out << "#!KAMAILIO\n"
               "debug=0\nlog_stderror=yes\nfork=yes\nchildren=1\ndisable_tcp=yes\n"
               "listen=udp:127.0.0.1:"
            << port_ << "\n";
        for (const char* module : {"tm.so", "sl.so", "maxfwd.so"}) {
            out << "loadmodule \"" << module << "\"\n";
        }
        for (const std::string& module : script.modules) {
            out << "loadmodule \"" << module << "\"\n";
        }
        out << "request_route {\n"
               "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); "
               "exit; }\n"
            << withServerPort(script.route, serverPort) << "}\n";
    }

    static std::string withServerPort(std::string route, int serverPort)
    {
        const std::string mark = "$server";
        for (std::size_t at = route.find(mark); at != std::string::npos; at = route.find(mark, at)) {
            route.replace(at, mark.size(), std::to_string(serverPort));
        }
        return route;
    }

    // A request with no hops left, answered 483 by the script at once, from a socket whose port
    // the Via names.
    bool answers() const
    {
        int ownPort = 0;
        const int fd = testsupport::bindLoopback(SOCK_DGRAM, ownPort);
        const std::string self = "127.0.0.1:" + std::to_string(ownPort);
        const std::string ping = "OPTIONS sip:ping@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + self +
                                 ";branch=z9hG4bK-ping;rport\r\nMax-Forwards: 0\r\nFrom: <sip:p@" + self +
                                 ">;tag=p\r\nTo: <sip:p@127.0.0.1>\r\nCall-ID: ping\r\nCSeq: 1 OPTIONS\r\n"
                                 "Content-Length: 0\r\n\r\n";
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port_));
        bool answered = false;
        for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
            ::sendto(fd, ping.data(), ping.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            pollfd wait{fd, POLLIN, 0};
            answered = ::poll(&wait, 1, 100) == 1;
        }
        ::close(fd);
        return answered;
    }

    testsupport::TempDir dir_;
    netpeer::ChildProcess process_;
    int port_ = 0;
    std::string error_;
};

} // namespace benchrelays
