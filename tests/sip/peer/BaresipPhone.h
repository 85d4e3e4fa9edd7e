#pragma once

#include "net/peer/ChildProcess.h"
#include "support/PortBlock.h"
#include "support/TempDir.h"

#include <string>
#include <vector>

namespace baresippeer {

// What one softphone counted of a call's RTP, as it prints it when the call ends.
struct RtpCounts {
    long sent = -1;
    long received = -1;
};

// One event the softphone reported on its control socket ("REGISTER_OK", "CALL_ESTABLISHED"...).
struct PhoneEvent {
    std::string type;
    std::string account; // the account's address of record, "sip:alice@127.0.0.1"
    std::string param;   // for a failed registration the status and reason, for a call the peer
};

// A real softphone (Debian's baresip), headless: its audio a tone, its accounts registered
// through one outbound proxy (an engine's SIP port), every answer automatic. It is driven over
// its control socket (netstrings of JSON) and traces its SIP on its output, so that a test sees
// what the softphone was sent. Stopped with the object.
class BaresipPhone {
public:
    struct Options {
        std::vector<std::string> users; // one account each, user@domain
        std::string domain = "127.0.0.1";
        int proxyPort = 0; // the engine's SIP port on 127.0.0.1
        std::string host = "127.0.0.1";
        int registerSeconds = 600;
    };

    explicit BaresipPhone(Options options);
    ~BaresipPhone();
    BaresipPhone(const BaresipPhone&) = delete;
    BaresipPhone& operator=(const BaresipPhone&) = delete;

    // Empty once it runs and its control socket is connected; else why not (names the package).
    const std::string& error() const { return error_; }
    std::string aorOf(const std::string& user) const { return "sip:" + user + "@" + options_.domain; }

    // The status of the account's last registration answer as the softphone printed it (its
    // events start before the control socket is connected), waiting up to the time given for
    // one; 0 when none came. Its line, with the reason, in `line` when asked.
    int registrationStatus(const std::string& user, int timeoutMs, std::string* line = nullptr) const;
    // Sends a command ("dial", "hangup", "quit"); true when the softphone took it.
    [[nodiscard]] bool command(const std::string& name, const std::string& params = "");
    // Reads events until one of the type has come for the account ("" for any), or the time is
    // up. Events already read count.
    [[nodiscard]] bool waitForEvent(const std::string& type, const std::string& account = "", int timeoutMs = 15000);
    std::vector<PhoneEvent> eventsOf(const std::string& type);

    // The counts of the last call that ended, once printed (waits up to the time given).
    RtpCounts lastCallCounts(int timeoutMs = 5000) const;
    // Every SDP connection address ("c=" line) in a SIP message the softphone received.
    std::vector<std::string> receivedConnectionAddresses() const;
    std::string output() const;
    std::string report() const;

private:
    void writeConfig(int sipPort, int controlPort) const;
    [[nodiscard]] bool connectControl(int controlPort);
    // Reads what the socket has within the time and files its events; false when it closed.
    bool readControl(int timeoutMs);
    void fileMessage(const std::string& json);

    Options options_;
    testsupport::TempDir dir_;
    netpeer::ChildProcess process_;
    // The SIP port and the one after it, where baresip also listens for SIP over TLS.
    testsupport::PortBlock sipPorts_{2};
    int sipPort_ = 0;
    int control_ = -1;
    std::string pending_; // control bytes not yet a whole netstring
    std::vector<PhoneEvent> events_;
    std::vector<std::string> responses_;
    std::string error_;
};

} // namespace baresippeer
