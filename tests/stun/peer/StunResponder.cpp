/*
 * Runs a Python STUN server as a child process and learns what it does from the log it writes. The
 * constructor starts the script and polls the log until a "ready" line gives the primary address.
 * requests() reads the same log anew on each call, and transactions() condenses its result. After
 * a failed start the error is set and the primary address is empty, so check error() first.
 */
#include "StunResponder.h"

#include "net/peer/PeerUtil.h"

#include <sstream>

#include <unistd.h>

namespace stunpeer {

namespace {
const char* const DEBIAN_PYTHON = "/usr/bin/python3";
}

StunResponder::StunResponder(const std::vector<std::string>& knobs)
{
    // Debian's interpreter first: a python3 earlier on the PATH may be a wrapper slow to start.
    const std::string interpreter =
        ::access(DEBIAN_PYTHON, X_OK) == 0 ? DEBIAN_PYTHON : netpeer::ChildProcess::findProgram("python3");
    if (interpreter.empty()) {
        error_ = "python3 is missing: install the Debian package python3";
        return;
    }
    std::vector<std::string> argv = {interpreter, std::string(VDC_SOURCE_DIR) + "/tests/peers/stun_responder.py"};
    argv.insert(argv.end(), knobs.begin(), knobs.end());
    const std::string log = dir_.file("responder.log");
    if (!process_.start(argv, log)) {
        error_ = "cannot start " + interpreter;
        return;
    }
    std::string address;
    // The wait also ends when the child exits, so a script that fails at once does not cost the
    // whole time; the address is then still empty.
    const bool ready = netpeer::waitUntil(
        [&] {
            for (const std::string& line : testsupport::readLines(log)) {
                std::istringstream words(line);
                std::string word;
                if (words >> word && word == "ready" && words >> address)
                    return true;
            }
            return !process_.running();
        },
        10000);
    if (!ready || address.empty()) {
        error_ = "the STUN responder did not start: " + netpeer::readFile(log);
        return;
    }
    primary_ = address;
}

std::vector<StunResponder::Request> StunResponder::requests() const
{
    std::vector<Request> out;
    for (const std::string& line : testsupport::readLines(dir_.file("responder.log"))) {
        std::istringstream words(line);
        std::string word;
        Request r;
        std::string outcome;
        // Lines that lack one of the six words, such as the ready line, are skipped.
        if (words >> word && word == "request" && words >> r.at >> r.test >> r.id >> r.user >> outcome) {
            r.answered = outcome == "answered";
            out.push_back(r);
        }
    }
    return out;
}

std::vector<std::string> StunResponder::transactions() const
{
    struct Transaction {
        std::string id;
        std::string test;
        int sent = 0;
        bool answered = false;
    };
    std::vector<Transaction> seen;
    for (const Request& r : requests()) {
        // Only neighbouring requests with the same id are joined: five in a row without an answer
        // become "test1*5".
        if (seen.empty() || seen.back().id != r.id)
            seen.push_back({r.id, r.test});
        ++seen.back().sent;
        seen.back().answered = seen.back().answered || r.answered;
    }
    std::vector<std::string> words;
    for (const Transaction& t : seen)
        words.push_back(t.answered ? t.test : t.test + "*" + std::to_string(t.sent));
    return words;
}

} // namespace stunpeer
