#pragma once

// Plain sockets and threads only: every source file in tests/support is built into every
// test program, and not all of them link the network layer.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A TCP peer on a free loopback port that plays a script to the first client that connects
// (and, after an acceptNext step, to the next one),
// one step after the other on its own thread: expect bytes, a line or text up to a delimiter,
// reply, stall, close. A step that does not get what it expects in time ends the script, and
// report() names that step and what had arrived. After the last step it goes on reading (and
// keeping) what the client sends, until the client closes or the peer is destroyed.
//
//   ScriptedTcpPeer peer({ScriptedTcpPeer::expectUntil("\r\n\r\n"),
//                         ScriptedTcpPeer::reply("HTTP/1.0 200 OK\r\n\r\n")});
//   ... connect to 127.0.0.1:peer.port(), run the reactor until peer.done() ...
//   EXPECT_EQ(peer.report(), "");
class ScriptedTcpPeer {
public:
    struct Step {
        enum Kind { EXPECT, EXPECT_LINE, EXPECT_UNTIL, REPLY, WAIT, CLOSE, ACCEPT };
        Kind kind;
        std::string text;
        int milliseconds = 0;

        std::string describe() const;
    };

    // These bytes, exactly, next.
    static Step expect(std::string bytes);
    // One line, given without its line end ("\r\n" or "\n").
    static Step expectLine(std::string line);
    // Anything up to and including the delimiter (the head of an HTTP request, say).
    static Step expectUntil(std::string delimiter);
    static Step reply(std::string bytes);
    // Neither reads nor writes for a while.
    static Step wait(int milliseconds);
    static Step close();
    // Closes the current client (if still open) and plays the rest of the script to the next
    // one that connects (a client that reconnects, say).
    static Step acceptNext();

    // Each expecting step, and the wait for the client, may take up to `stepTimeoutMs`.
    explicit ScriptedTcpPeer(std::vector<Step> script, int stepTimeoutMs = 2000);
    ~ScriptedTcpPeer();
    ScriptedTcpPeer(const ScriptedTcpPeer&) = delete;
    ScriptedTcpPeer& operator=(const ScriptedTcpPeer&) = delete;

    // 0 when the peer could not listen (report() says why).
    int port() const { return port_; }
    // Every step ran, or one failed.
    bool done() const { return done_; }
    // Empty once every step got what it expected; otherwise the step it is at or failed in,
    // why, and the bytes that arrived for it.
    std::string report() const;
    // Everything read from the client so far.
    std::string received() const;

private:
    using Clock = std::chrono::steady_clock;

    void run();
    void markDone(size_t index);
    bool acceptClient();
    std::string runStep(const Step& step);
    std::string awaitBytes(const std::string& bytes, Clock::time_point deadline);
    std::string awaitLine(const std::string& line, Clock::time_point deadline);
    std::string awaitDelimiter(const std::string& delimiter, Clock::time_point deadline);
    std::string readMore(Clock::time_point deadline);
    std::string sendAll(const std::string& bytes);
    void stall(int milliseconds);
    void keepReading();
    void consume(size_t count);
    void fail(size_t index, const std::string& why);

    std::vector<Step> script_;
    int stepTimeoutMs_;
    int listenFd_ = -1;
    int fd_ = -1;
    int port_ = 0;
    // Read but not yet matched by a step; touched by the peer's thread only.
    std::string unread_;

    mutable std::mutex mutex_;
    std::string received_;
    size_t step_ = 0;
    std::string failure_;

    std::atomic<bool> done_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One script after the other.
inline std::vector<ScriptedTcpPeer::Step> operator+(std::vector<ScriptedTcpPeer::Step> first,
                                                    const std::vector<ScriptedTcpPeer::Step>& then)
{
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

} // namespace testsupport
