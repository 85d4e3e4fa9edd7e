/*
 * Runs a peer script as a child process and follows it through its log file. The constructor
 * blocks until the script has printed its READY line, has exited or has run out of time, and
 * leaves the reason in error_ if it is not ready. After that lines, waitForLines and log read the
 * file afresh on each call, while readyValue uses the words kept from the READY line.
 */
#include "tunnel/base/peer/PythonPeer.h"

#include "net/peer/PeerUtil.h"
#include "support/FailureTail.h"

#include <cstdlib>
#include <sstream>

#include <unistd.h>

namespace tunnelpeer {

namespace {

const char* const DEBIAN_PYTHON = "/usr/bin/python3";
const int READY_TIMEOUT_MS = 10000;

std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

} // namespace

PythonPeer::PythonPeer(const std::string& script, const std::vector<std::string>& args) : script_(script)
{
    // Debian's interpreter first: a python3 earlier on the PATH may be a wrapper slow to start.
    const std::string interpreter =
        ::access(DEBIAN_PYTHON, X_OK) == 0 ? DEBIAN_PYTHON : netpeer::ChildProcess::findProgram("python3");
    if (interpreter.empty()) {
        error_ = "python3 is missing: install the Debian package python3";
        return;
    }
    std::vector<std::string> argv = {interpreter, std::string(VDC_SOURCE_DIR) + "/tests/peers/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!process_.start(argv, dir_.file("peer.log"))) {
        error_ = "cannot start " + interpreter;
        return;
    }
    // An exit ends the wait too, so a script that dies at start is reported at once instead of
    // after 10 seconds.
    const bool ready =
        netpeer::waitUntil([&] { return !lines("READY").empty() || !process_.running(); }, READY_TIMEOUT_MS);
    const std::vector<std::string> readyLines = lines("READY");
    // The wait also succeeds on an exit without a READY line, hence the second check.
    if (!ready || readyLines.empty()) {
        error_ = script + " did not start: " + log();
        return;
    }
    ready_ = words(readyLines.front());
}

PythonPeer::~PythonPeer()
{
    // The members still exist while this body runs, so the log can be read before its folder goes.
    testsupport::printTailOnFailure(script_ + " (pid " + std::to_string(process_.pid()) + ")", log());
}

int PythonPeer::readyValue(const std::string& key) const
{
    const std::string prefix = key + "=";
    for (const std::string& w : ready_) {
        // The '=' in the prefix keeps "tcp" from matching "tcp6=1". The first match wins, and atoi
        // turns text that is no number into 0.
        if (w.starts_with(prefix))
            return std::atoi(w.c_str() + prefix.size());
    }
    return 0;
}

std::vector<std::string> PythonPeer::lines(const std::string& word) const
{
    std::vector<std::string> out;
    for (const std::string& line : testsupport::readLines(dir_.file("peer.log"))) {
        if (line == word || line.starts_with(word + " "))
            out.push_back(line);
    }
    return out;
}

bool PythonPeer::waitForLines(const std::string& word, size_t count, int timeoutMs) const
{
    // The count covers the whole log, so lines printed before this call are included.
    return netpeer::waitUntil([&] { return lines(word).size() >= count; }, timeoutMs);
}

void PythonPeer::writeLine(const std::string& line)
{
    process_.writeInput(line + "\n");
}

std::string PythonPeer::log() const
{
    return netpeer::readFile(dir_.file("peer.log"));
}

} // namespace tunnelpeer
