/*
 * Plays the server side of a TCP conversation from a script, on a thread of its own, while the
 * test drives the client. The constructor listens and starts the thread, which accepts a client,
 * runs the steps in order and stops at the first that fails. Bytes read go both to a buffer that
 * the expecting steps use up and to a full record for the test. The mutex guards the progress, the
 * failure text and that record, which the test reads while the thread runs.
 */
#include "support/ScriptedTcpPeer.h"

#include "support/LoopbackSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {

// The longest single wait in poll or sleep, and so about how long the destructor waits for the
// thread to notice stop_.
const int SLICE_MS = 20;

// Control characters written out, so that a report shows where the line ends are.
std::string visible(const std::string& bytes)
{
    std::string text;
    // The byte must be unsigned: a negative char would pass as a control character and index
    // outside the digits. Byte 0x1b gives digits 1 and b.
    for (unsigned char c : bytes) {
        if (c == '\r')
            text += "\\r";
        else if (c == '\n')
            text += "\\n";
        else if (c < 0x20 || c >= 0x7f)
            text += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
        else
            text += static_cast<char>(c);
    }
    return "\"" + text + "\"";
}

// Also true when the connection has ended or failed, since poll reports that unasked; the recv or
// send that follows then tells which.
bool pollFor(int fd, short events, int milliseconds)
{
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, milliseconds) == 1;
}

} // namespace

ScriptedTcpPeer::Step ScriptedTcpPeer::expect(std::string bytes)
{
    return {Step::EXPECT, std::move(bytes)};
}

ScriptedTcpPeer::Step ScriptedTcpPeer::expectLine(std::string line)
{
    return {Step::EXPECT_LINE, std::move(line)};
}

ScriptedTcpPeer::Step ScriptedTcpPeer::expectUntil(std::string delimiter)
{
    return {Step::EXPECT_UNTIL, std::move(delimiter)};
}

ScriptedTcpPeer::Step ScriptedTcpPeer::reply(std::string bytes)
{
    return {Step::REPLY, std::move(bytes)};
}

ScriptedTcpPeer::Step ScriptedTcpPeer::wait(int milliseconds)
{
    return {Step::WAIT, "", milliseconds};
}

ScriptedTcpPeer::Step ScriptedTcpPeer::close()
{
    return {Step::CLOSE, ""};
}

ScriptedTcpPeer::Step ScriptedTcpPeer::acceptNext()
{
    return {Step::ACCEPT, ""};
}

std::string ScriptedTcpPeer::Step::describe() const
{
    switch (kind) {
    case EXPECT:
        return "expect " + visible(text);
    case EXPECT_LINE:
        return "expect line " + visible(text);
    case EXPECT_UNTIL:
        return "expect until " + visible(text);
    case REPLY:
        return "reply " + visible(text);
    case WAIT:
        return "wait " + std::to_string(milliseconds) + " ms";
    case CLOSE:
        return "close";
    case ACCEPT:
        return "accept the next client";
    }
    return "?";
}

ScriptedTcpPeer::ScriptedTcpPeer(std::vector<Step> script, int stepTimeoutMs)
    : script_(std::move(script)),
      stepTimeoutMs_(stepTimeoutMs)
{
    // Listening starts before the constructor returns, so a client may connect at once and wait in
    // the backlog until the thread accepts it.
    listenFd_ = bindLoopback(SOCK_STREAM, port_);
    if (listenFd_ < 0) {
        failure_ = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
        done_ = true;
        return;
    }
    thread_ = std::thread([this] { run(); });
}

ScriptedTcpPeer::~ScriptedTcpPeer()
{
    // The thread uses both descriptors, so it is told to stop and joined before they are closed.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        ::close(fd_);
    if (listenFd_ >= 0)
        ::close(listenFd_);
}

std::string ScriptedTcpPeer::report() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A failure comes first, even when the step was already marked done. With the whole script
    // done and no failure this returns the empty text.
    if (!failure_.empty() || step_ >= script_.size())
        return failure_;
    return "step " + std::to_string(step_ + 1) + " of " + std::to_string(script_.size()) + " (" +
           script_[step_].describe() + ") not done yet";
}

std::string ScriptedTcpPeer::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

// The first client is accepted before step 1, so a script needs an ACCEPT step only for further
// clients.
void ScriptedTcpPeer::run()
{
    if (!acceptClient()) {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = "no client connected within " + std::to_string(stepTimeoutMs_) + " ms";
        done_ = true;
        return;
    }
    for (size_t i = 0; i < script_.size(); ++i) {
        // What the client sees at once (our bytes, our close) counts as done before it happens,
        // so a test woken by it never finds the step pending; a failure still wins in report().
        const Step::Kind kind = script_[i].kind;
        if (kind == Step::REPLY || kind == Step::CLOSE)
            markDone(i);
        const std::string why = runStep(script_[i]);
        if (!why.empty()) {
            fail(i, why);
            return;
        }
        markDone(i);
    }
    done_ = true;
    // The connection stays open after the last step, and what the client still sends is added to
    // the record.
    keepReading();
}

void ScriptedTcpPeer::markDone(size_t index)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Sets the count instead of raising it, so marking a reply or close both before and after it
    // runs does no harm.
    step_ = index + 1;
}

bool ScriptedTcpPeer::acceptClient()
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(stepTimeoutMs_);
    while (!stop_ && Clock::now() < deadline) {
        if (pollFor(listenFd_, POLLIN, SLICE_MS)) {
            fd_ = ::accept(listenFd_, nullptr, nullptr);
            if (fd_ >= 0) {
                ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL, 0) | O_NONBLOCK);
                return true;
            }
        }
    }
    return false;
}

std::string ScriptedTcpPeer::runStep(const Step& step)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(stepTimeoutMs_);
    switch (step.kind) {
    case Step::EXPECT:
        return awaitBytes(step.text, deadline);
    case Step::EXPECT_LINE:
        return awaitLine(step.text, deadline);
    case Step::EXPECT_UNTIL:
        return awaitDelimiter(step.text, deadline);
    case Step::REPLY:
        return sendAll(step.text);
    case Step::WAIT:
        stall(step.milliseconds);
        return {};
    case Step::CLOSE:
        ::close(fd_);
        fd_ = -1;
        return {};
    // Bytes the previous client left unread are dropped, so they cannot match a step meant for the
    // next one; received() still holds them.
    case Step::ACCEPT:
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        unread_.clear();
        return acceptClient() ? std::string()
                              : "no further client connected within " + std::to_string(stepTimeoutMs_) + " ms";
    }
    return "unknown step";
}

std::string ScriptedTcpPeer::awaitBytes(const std::string& bytes, Clock::time_point deadline)
{
    for (;;) {
        // Compares only the part both sides have. Expecting "HELLO", an unread "HE" matches so far
        // and waits for more, while "HX" fails at once without waiting for the timeout. Bytes
        // beyond the expected ones stay for the next step.
        const size_t common = std::min(unread_.size(), bytes.size());
        if (unread_.compare(0, common, bytes, 0, common) != 0)
            return "other bytes arrived";
        if (common == bytes.size()) {
            consume(bytes.size());
            return {};
        }
        const std::string why = readMore(deadline);
        if (!why.empty())
            return why;
    }
}

std::string ScriptedTcpPeer::awaitLine(const std::string& line, Clock::time_point deadline)
{
    size_t end;
    while ((end = unread_.find('\n')) == std::string::npos) {
        const std::string why = readMore(deadline);
        if (!why.empty())
            return why;
    }
    // The line end may be CR LF or LF alone. For "OK\r\n" the LF is at 3, the length compared is
    // 2, and 4 bytes are consumed.
    const size_t length = end > 0 && unread_[end - 1] == '\r' ? end - 1 : end;
    if (unread_.compare(0, length, line) != 0 || length != line.size())
        return "another line arrived";
    consume(end + 1);
    return {};
}

std::string ScriptedTcpPeer::awaitDelimiter(const std::string& delimiter, Clock::time_point deadline)
{
    size_t at;
    // Searches the whole buffer after each read, so a delimiter split over two reads is still
    // found. All that stands before it is dropped unchecked.
    while ((at = unread_.find(delimiter)) == std::string::npos) {
        const std::string why = readMore(deadline);
        if (!why.empty())
            return why;
    }
    consume(at + delimiter.size());
    return {};
}

// Waits for more bytes from the client; an empty answer means some came.
std::string ScriptedTcpPeer::readMore(Clock::time_point deadline)
{
    // Reached only when the buffer does not suffice: bytes read before a CLOSE step can still
    // satisfy a later expectation.
    if (fd_ < 0)
        return "the peer has closed the connection";
    while (!pollFor(fd_, POLLIN, SLICE_MS)) {
        if (stop_)
            return "the peer was destroyed";
        if (Clock::now() >= deadline)
            return "timed out after " + std::to_string(stepTimeoutMs_) + " ms";
    }
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0)
        return "the client closed the connection";
    // With EAGAIN nothing came after all; the empty answer sends the caller round its loop to wait
    // again under the same deadline.
    if (n < 0)
        return errno == EAGAIN ? std::string() : std::string("reading failed: ") + std::strerror(errno);
    unread_.append(buffer, static_cast<size_t>(n));
    // Only the record needs the lock; the unread buffer is used by the peer's thread alone.
    std::lock_guard<std::mutex> lock(mutex_);
    received_.append(buffer, static_cast<size_t>(n));
    return {};
}

std::string ScriptedTcpPeer::sendAll(const std::string& bytes)
{
    if (fd_ < 0)
        return "the peer has closed the connection";
    size_t sent = 0;
    while (sent < bytes.size()) {
        if (stop_)
            return "the peer was destroyed";
        // The socket does not block, so one call may take only part of the bytes and the loop goes
        // on from there. MSG_NOSIGNAL turns a vanished client into an error here instead of a
        // SIGPIPE that would end the test program.
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (errno != EAGAIN)
            return std::string("sending failed: ") + std::strerror(errno);
        // The send buffer is full until the client reads. No deadline applies to a reply; only
        // stop_, an error or room in the buffer ends the wait.
        pollFor(fd_, POLLOUT, SLICE_MS);
    }
    return {};
}

void ScriptedTcpPeer::stall(int milliseconds)
{
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(milliseconds);
    // A wait shorter than a slice sleeps just its own length: 5 ms, not 20.
    while (!stop_ && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(SLICE_MS, milliseconds)));
}

void ScriptedTcpPeer::keepReading()
{
    // A deadline that is never reached, so reading ends only when the client closes, an error
    // occurs or the peer is destroyed.
    const Clock::time_point never = Clock::time_point::max();
    while (fd_ >= 0 && readMore(never).empty())
        ;
}

void ScriptedTcpPeer::consume(size_t count)
{
    unread_.erase(0, count);
}

void ScriptedTcpPeer::fail(size_t index, const std::string& why)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The unread bytes show what came in place of the expected ones. The connection is left open,
    // so the client sees no close until the destructor.
    failure_ = "step " + std::to_string(index + 1) + " of " + std::to_string(script_.size()) + " (" +
               script_[index].describe() + "): " + why + "; arrived for it: " + visible(unread_);
    done_ = true;
}

} // namespace testsupport
