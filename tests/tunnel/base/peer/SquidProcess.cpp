/*
 * Prepares a folder for squid and starts it there as a loopback proxy that demands a login. The
 * constructor works in a fixed order: password files, then the handover to a service user when run
 * as root, then the start, which writes the configuration for the port it is given. A failure in
 * one step stops the later ones and shows in error(), either from error_ or from program_.
 */
#include "tunnel/base/peer/SquidProcess.h"

#include "net/peer/ChildProcess.h"
#include "tunnel/base/AuthTestSupport.h"

#include <filesystem>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace tunnelpeer {

namespace {

const char* const HELPERS = "/usr/lib/squid/";

std::string firstLine(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

} // namespace

SquidProcess::SquidProcess(const Options& options) : program_("squid", "squid")
{
    if (!program_.error().empty() || !writePasswordFiles(options))
        return;
    // The password files must exist by now, since the handover changes the owner of what is in the
    // folder. It also sets serviceUser_, which config reads later.
    if (::geteuid() == 0 && !handOverToServiceUser())
        return;
    // The configuration can only be written in the callback, where the port is known. With -N
    // squid stays in the foreground, so the process started here remains squid itself.
    program_.start(
        [&](const std::string& path, int port) {
            program_.dir().write("squid.conf", config(options, port));
            return std::vector<std::string>{path, "-N", "-f", program_.dir().file("squid.conf")};
        },
        [this] { return log(); });
}

bool SquidProcess::writePasswordFiles(const Options& options)
{
    // basic_ncsa_auth compares crypt() forms; an MD5-crypt line from the openssl program is one.
    const std::string openssl = netpeer::ChildProcess::findProgram("openssl");
    const std::string hashOut = program_.dir().file("passwd.out");
    if (openssl.empty() ||
        !netpeer::runToEnd({openssl, "passwd", "-1", "-salt", "vdcsquid", options.password}, hashOut)) {
        error_ = "cannot make the htpasswd line (Debian package openssl): " + netpeer::readFile(hashOut);
        return false;
    }
    // The openssl output ends in a newline, which firstLine cuts off so that user and hash form
    // one clean line.
    program_.dir().write("htpasswd", options.user + ":" + firstLine(netpeer::readFile(hashOut)) + "\n");
    // OpenSSL's MD5, not the engine's hashing that the test is checking.
    program_.dir().write("digest.pw",
                         options.user + ":" + options.realm + ":" +
                             authtest::md5Hex(options.user + ":" + options.realm + ":" + options.password) + "\n");
    return true;
}

// Takes the first of the two accounts that exists. If the folder cannot be handed to that one, the
// next is not tried.
bool SquidProcess::handOverToServiceUser()
{
    for (const char* name : {"proxy", "nobody"}) {
        const passwd* pw = ::getpwnam(name);
        if (!pw)
            continue;
        serviceUser_ = name;
        bool ok = ::chown(program_.dir().str().c_str(), pw->pw_uid, pw->pw_gid) == 0;
        // The chown stands before "&& ok" so that it still runs for the remaining files after one
        // has failed.
        for (const auto& entry : std::filesystem::directory_iterator(program_.dir().path()))
            ok = ::chown(entry.path().c_str(), pw->pw_uid, pw->pw_gid) == 0 && ok;
        if (!ok)
            error_ = "cannot hand the squid folder to the user " + serviceUser_;
        return ok;
    }
    error_ = "running as root, squid needs the user proxy or nobody; neither exists";
    return false;
}

std::string SquidProcess::config(const Options& options, int port) const
{
    const testsupport::TempDir& dir = program_.dir();
    std::ostringstream c;
    c << "http_port 127.0.0.1:" << port << "\n"
      << "pid_filename " << dir.file("squid.pid") << "\n"
      << "cache_log " << dir.file("cache.log") << "\n"
      << "access_log stdio:" << dir.file("access.log") << "\n"
      << "cache_store_log none\n"
      << "cache deny all\n"
      << "coredump_dir " << dir.str() << "\n"
      << "pinger_enable off\n"
      << "shutdown_lifetime 0 seconds\n";
    if (!serviceUser_.empty())
        c << "cache_effective_user " << serviceUser_ << "\n";
    // The auth_param lines go first because squid accepts a proxy_auth acl only once a scheme is
    // configured.
    c << authConfig(options) << "acl authenticated proxy_auth REQUIRED\n"
      << "acl test_ports port";
    // Ports 4242 and 4243 give "acl test_ports port 4242 4243".
    for (int p : options.connectPorts)
        c << " " << p;
    // squid obeys the first http_access line that matches. A CONNECT to another port is therefore
    // refused before any login is asked for, and the allow line after it is what makes squid
    // challenge a client without credentials.
    c << "\n"
      << "acl CONNECT method CONNECT\n"
      << "http_access deny CONNECT !test_ports\n"
      << "http_access allow authenticated\n"
      << "http_access deny all\n";
    return c.str();
}

std::string SquidProcess::authConfig(const Options& options) const
{
    const testsupport::TempDir& dir = program_.dir();
    std::ostringstream c;
    for (Scheme s : options.schemes) {
        switch (s) {
        case Scheme::Basic:
            c << "auth_param basic program " << HELPERS << "basic_ncsa_auth " << dir.file("htpasswd") << "\n"
              << "auth_param basic children 1 startup=1 idle=1\n"
              << "auth_param basic realm " << options.realm << "\n";
            break;
        case Scheme::Digest:
            // The -c option says that the file holds hashes of user:realm:password instead of
            // plain passwords. The realm is part of the hash, so the one announced below must be
            // the one writePasswordFiles used, or every login fails.
            c << "auth_param digest program " << HELPERS << "digest_file_auth -c " << dir.file("digest.pw") << "\n"
              << "auth_param digest children 1 startup=1 idle=1\n"
              << "auth_param digest realm " << options.realm << "\n";
            break;
        case Scheme::Ntlm:
            // No password file or realm is set here, since the fake helper does not check the
            // password.
            c << "auth_param ntlm program " << HELPERS << "ntlm_fake_auth\n"
              << "auth_param ntlm children 1 startup=1 idle=1\n";
            break;
        }
    }
    return c.str();
}

std::string SquidProcess::log() const
{
    return program_.dir().read("cache.log");
}

} // namespace tunnelpeer
