#pragma once

#include "tunnel/base/peer/LoopbackProgram.h"

#include <string>
#include <vector>

namespace tunnelpeer {

// squid on 127.0.0.1 and a free port, from a configuration the test writes: no cache, CONNECT
// only to the ports given and only for an authenticated user, with the schemes asked for
// through squid's own helpers (Basic against an htpasswd file, Digest against a file of hashes,
// NTLM through the fake helper, which takes any user). Run as root (as in CI) it drops to the
// proxy user, and its folder is handed to that user.
class SquidProcess {
public:
    enum class Scheme { Basic, Digest, Ntlm };

    struct Options {
        std::vector<int> connectPorts;
        std::vector<Scheme> schemes;
        std::string user;
        std::string password;
        std::string realm = "squid-test";
    };

    explicit SquidProcess(const Options& options);

    const std::string& error() const { return error_.empty() ? program_.error() : error_; }
    int port() const { return program_.port(); }
    std::string log() const;

private:
    bool writePasswordFiles(const Options& options);
    std::string config(const Options& options, int port) const;
    std::string authConfig(const Options& options) const;
    bool handOverToServiceUser();

    LoopbackProgram program_;
    // The user squid drops to when started as root; empty otherwise.
    std::string serviceUser_;
    std::string error_;
};

} // namespace tunnelpeer
