/*
 * Runs openssl s_server as a child process for as long as the object lives. The constructor tries
 * up to five ports, and startOn() settles on one once the program's log shows that it is
 * listening. The log thus serves both as the ready signal and as the text of error_ when no
 * attempt succeeds.
 */
#include "net/peer/OpensslServer.h"

#include "net/peer/PeerUtil.h"

namespace netpeer {

OpensslServer::OpensslServer(const std::string& certFile, const std::string& keyFile)
{
    if (ChildProcess::findProgram("openssl").empty()) {
        error_ = "the openssl program is missing: install the Debian package openssl";
        return;
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (startOn(freeLoopbackPort(false), certFile, keyFile))
            return;
    }
    error_ = "openssl s_server did not start: " + log();
}

OpensslServer::~OpensslServer()
{
    process_.stop();
}

std::string OpensslServer::log() const
{
    return readFile(dir_.file("s_server.log"));
}

bool OpensslServer::startOn(int port, const std::string& certFile, const std::string& keyFile)
{
    // Probing the port with a connect would use up an accept: wait for the server's own word.
    if (!process_.start({ChildProcess::findProgram("openssl"), "s_server", "-rev", "-accept",
                         "127.0.0.1:" + std::to_string(port), "-cert", certFile, "-key", keyFile},
                        dir_.file("s_server.log")))
        return false;
    // An exit of the process ends the wait early too; the running() check below tells that from a
    // server that is ready.
    bool listening = waitUntil([&] { return !process_.running() || log().find("ACCEPT") != std::string::npos; }, 5000);
    if (listening && process_.running()) {
        port_ = port;
        return true;
    }
    process_.stop();
    return false;
}

} // namespace netpeer
