#include "tunnel/base/peer/TunnelServerProcess.h"

namespace tunnelpeer {

TunnelServerProcess::TunnelServerProcess(const Options& options)
    : peer_(std::make_unique<PythonPeer>("tunnel_server.py", arguments(options))),
      error_(peer_->error())
{
}

std::vector<std::string> TunnelServerProcess::arguments(const Options& options)
{
    std::vector<std::string> args = {"--realm", options.realm, "--method",    options.method,
                                     "--url",   options.url,   "--misbehave", options.misbehave};
    for (const std::string& user : options.users)
        args.insert(args.end(), {"--user", user});
    for (const std::string& leg : options.legs)
        args.insert(args.end(), {"--leg", leg});
    if (!options.certFile.empty())
        args.insert(args.end(), {"--cert", options.certFile, "--key", options.keyFile});
    if (options.echo)
        args.push_back("--echo");
    return args;
}

bool TunnelServerProcess::command(const std::string& text)
{
    const size_t before = events("COMMAND").size();
    peer_->writeLine(text);
    return peer_->waitForLines("COMMAND", before + 1) && events("COMMAND").back() == "COMMAND " + text;
}

} // namespace tunnelpeer
