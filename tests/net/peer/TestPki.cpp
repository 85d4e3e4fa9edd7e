/*
 * Makes the test certificates by running the openssl program one step after another in the
 * temporary folder. The constructor looks the program up, makes two self-signed authorities and
 * then the server certificate. The first step that fails ends the chain and leaves its text in
 * error_, so an empty error_ means that all files exist. The server certificate comes last because
 * signing it reads the key and certificate of "ca".
 */
#include "net/peer/TestPki.h"

#include "net/peer/ChildProcess.h"

#include <fstream>
#include <vector>

namespace netpeer {

TestPki::TestPki() : openssl_(ChildProcess::findProgram("openssl"))
{
    if (openssl_.empty()) {
        error_ = "the openssl program is missing: install the Debian package openssl";
        return;
    }
    if (makeAuthority("ca", "Test Root CA") && makeAuthority("other-ca", "Untrusted Test CA"))
        makeServerCertificate();
}

bool TestPki::run(const std::vector<std::string>& args, const std::string& step)
{
    std::vector<std::string> argv{openssl_};
    argv.insert(argv.end(), args.begin(), args.end());
    // Named after the step, so a failure quotes the output of that one command.
    const std::string log = dir_.file(step + ".log");
    if (runToEnd(argv, log))
        return true;
    error_ = "openssl failed to " + step + ": " + readFile(log);
    return false;
}

bool TestPki::makeAuthority(const std::string& name, const std::string& commonName)
{
    return run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                dir_.file(name + ".key"), "-out", dir_.file(name + ".pem"), "-days", "2", "-subj", "/CN=" + commonName,
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
               "make " + name);
}

bool TestPki::makeServerCertificate()
{
    dir_.write("server-ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                 "basicConstraints=CA:FALSE\n"
                                 "extendedKeyUsage=serverAuth\n");
    return run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                serverKeyFile(), "-out", dir_.file("server.csr"), "-subj", "/CN=localhost"},
               "make server request") &&
           run({"x509", "-req", "-in", dir_.file("server.csr"), "-CA", caFile(), "-CAkey", dir_.file("ca.key"),
                "-CAcreateserial", "-out", serverCertFile(), "-days", "2", "-extfile", dir_.file("server-ext.cnf")},
               "sign server certificate");
}

} // namespace netpeer
