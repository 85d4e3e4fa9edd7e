#pragma once

#include "net/peer/ChildProcess.h"
#include "support/TempDir.h"

#include <string>
#include <vector>

namespace stunpeer {

// The scripted classic STUN server of tests/peers/stun_responder.py on 127.0.0.1 and
// 127.0.0.2, its behaviour set by the script's command-line knobs.
class StunResponder {
public:
    // One request as the responder logged it; `at` is on the steady clock, in seconds.
    struct Request {
        double at = 0;
        std::string test; // test1, test2, test3, test1changed
        std::string id;   // hex
        std::string user; // "-" for none
        bool answered = false;
    };

    explicit StunResponder(const std::vector<std::string>& knobs = {});

    // Empty when it answers; otherwise why not (names the Debian package when missing).
    const std::string& error() const { return error_; }
    // "127.0.0.1:port", the address discovery starts with.
    const std::string& primary() const { return primary_; }
    std::vector<Request> requests() const;
    // One word per transaction in order: the test's name when it was answered (how often it was
    // sent then depends on timing), else the name, '*' and the number of transmissions.
    std::vector<std::string> transactions() const;

private:
    testsupport::TempDir dir_;
    netpeer::ChildProcess process_;
    std::string primary_;
    std::string error_;
};

} // namespace stunpeer
