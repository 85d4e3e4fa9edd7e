/*
 * Makes a key and a certificate for a test server by running the openssl program twice, first for
 * a signing request and then for the authority's signature. The request, the extension file, the
 * logs and the results share the object's temporary folder. A failed step puts its output into
 * error_.
 */
#include "tunnel/base/peer/ServerCertificate.h"

#include "net/peer/ChildProcess.h"

namespace tunnelpeer {

ServerCertificate::ServerCertificate(const netpeer::TestPki& pki, const std::string& subjectAltName)
{
    dir_.write("ext.cnf",
               "subjectAltName=" + subjectAltName + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    // The authority's key lies beside its certificate in the PKI's folder.
    const std::string caKey = pki.dir() + "/ca.key";
    // The && skips signing when the request failed, so error_ keeps the first failure.
    run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", keyFile(), "-out",
         dir_.file("server.csr"), "-subj", "/CN=test-server"},
        "make request") &&
        run({"x509", "-req", "-in", dir_.file("server.csr"), "-CA", pki.caFile(), "-CAkey", caKey, "-set_serial",
             "4242", "-out", certFile(), "-days", "2", "-extfile", dir_.file("ext.cnf")},
            "sign");
}

bool ServerCertificate::run(const std::vector<std::string>& args, const std::string& step)
{
    const std::string openssl = netpeer::ChildProcess::findProgram("openssl");
    if (openssl.empty()) {
        error_ = "the openssl program is missing: install the Debian package openssl";
        return false;
    }
    std::vector<std::string> argv{openssl};
    argv.insert(argv.end(), args.begin(), args.end());
    // The step names both the log file and the error text, for example "sign.log" and "openssl
    // failed to sign".
    const std::string log = dir_.file(step + ".log");
    if (netpeer::runToEnd(argv, log))
        return true;
    error_ = "openssl failed to " + step + ": " + netpeer::readFile(log);
    return false;
}

} // namespace tunnelpeer
