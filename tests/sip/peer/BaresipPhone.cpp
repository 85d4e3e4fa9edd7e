/*
 * Runs a baresip softphone as a child process for tests and drives it over a loopback TCP control
 * socket. The constructor writes the configuration, starts the program and connects; a failure is
 * kept in error_ rather than thrown. Commands go out as netstrings, and what comes back is sorted
 * into responses_ and events_ only while command, waitForEvent or eventsOf is reading, as no
 * thread does it in the background. Registration answers, packet counts and received SDP addresses
 * are taken from the program's output file instead, so they need no control connection.
 */
#include "sip/peer/BaresipPhone.h"

#include "net/peer/PeerUtil.h"
#include "support/LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>

namespace baresippeer {

namespace {

const char* const CONFIG_TEMPLATE = VDC_SOURCE_DIR "/tests/peers/baresip/config";
const char* const MODULE_FOLDER = "/usr/lib/baresip/modules";
// Bounds two separate waits: for the control socket to accept after the start, and for the
// response to a command.
const int START_MS = 10000;

// The search resumes behind the inserted value, so a value that contains the word is not replaced
// again and the loop ends.
void replaceAll(std::string& text, const std::string& word, const std::string& value)
{
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + value.size()))
        text.replace(at, word.size(), value);
}

// The string value of "key":"..." in a flat JSON object, its escapes kept but for \/ and \".
std::string jsonString(const std::string& json, const std::string& key)
{
    // The opening quote of the value is part of the search, so a key whose value is a number or a
    // boolean counts as absent and gives an empty string.
    const std::string quoted = "\"" + key + "\":\"";
    const std::size_t start = json.find(quoted);
    if (start == std::string::npos)
        return "";
    std::string value;
    for (std::size_t at = start + quoted.size(); at < json.size() && json[at] != '"'; ++at) {
        // Skipping the backslash keeps an escaped quote from ending the value: sip:a\/b becomes
        // sip:a/b, while \n stays as two characters.
        if (json[at] == '\\' && at + 1 < json.size() && (json[at + 1] == '/' || json[at + 1] == '"'))
            ++at;
        value += json[at];
    }
    return value;
}

// Zero or negative once the deadline has passed; a remainder under one millisecond is cut to 0,
// which also ends the callers' loops.
long long millisecondsLeft(std::chrono::steady_clock::time_point deadline)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
}

} // namespace

BaresipPhone::BaresipPhone(Options options) : options_(std::move(options))
{
    netpeer::ignoreSigpipe();
    const std::string program = netpeer::ChildProcess::findProgram("baresip");
    if (program.empty() || ::access(MODULE_FOLDER, R_OK) != 0) {
        error_ = "baresip is missing: install the Debian package baresip-core";
        return;
    }
    sipPort_ = sipPorts_.first();
    const int controlPort = netpeer::freeLoopbackPort(false);
    // The files must be in place before the process starts, because -f points it at this folder.
    writeConfig(sipPort_, controlPort);
    // -s: every SIP message on the output, for the test to read what the softphone was sent.
    if (!process_.start({program, "-s", "-f", dir_.str()}, dir_.file("baresip.out"))) {
        error_ = "cannot start " + program;
        return;
    }
    if (!connectControl(controlPort))
        error_ = "baresip's control socket never answered:\n" + output();
}

BaresipPhone::~BaresipPhone()
{
    if (control_ >= 0)
        ::close(control_);
    process_.stop();
}

void BaresipPhone::writeConfig(int sipPort, int controlPort) const
{
    std::string config = netpeer::readFile(CONFIG_TEMPLATE);
    replaceAll(config, "@HOST@", options_.host);
    replaceAll(config, "@SIP_PORT@", std::to_string(sipPort));
    replaceAll(config, "@CONTROL_PORT@", std::to_string(controlPort));
    dir_.write("config", config);
    std::string accounts;
    for (const std::string& user : options_.users) {
        accounts += "<" + aorOf(user) + ">;outbound=\"sip:127.0.0.1:" + std::to_string(options_.proxyPort) +
                    ";transport=udp\";regint=" + std::to_string(options_.registerSeconds) +
                    ";answermode=auto;audio_codecs=PCMU;ptime=20\n";
    }
    dir_.write("accounts", accounts);
    // Nobody is listed, nobody is watched.
    dir_.write("contacts", "");
}

bool BaresipPhone::connectControl(int controlPort)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_MS);
    // The program needs time to open its port, so refused connections are retried every 50 ms,
    // each on a new socket. If the process exits, the wait ends early.
    while (std::chrono::steady_clock::now() < deadline && process_.running()) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(controlPort));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
            control_ = fd;
            return true;
        }
        ::close(fd);
        ::usleep(50 * 1000);
    }
    return false;
}

// Sends one command and waits for the next response; events that arrive meanwhile are filed as
// usual. True needs both "ok":true and the command's own name back as token. name and params are
// pasted into the JSON as they are, so quotes or backslashes in them must come already escaped.
bool BaresipPhone::command(const std::string& name, const std::string& params)
{
    if (control_ < 0)
        return false;
    const std::string json = "{\"command\":\"" + name + "\",\"params\":\"" + params + "\",\"token\":\"" + name + "\"}";
    // The prefix counts the JSON bytes without the comma: hangup with empty params gives 49:{...},
    const std::string netstring = std::to_string(json.size()) + ":" + json + ",";
    if (::send(control_, netstring.data(), netstring.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(netstring.size()))
        return false;
    const std::size_t before = responses_.size();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_MS);
    while (responses_.size() == before && millisecondsLeft(deadline) > 0) {
        if (!readControl(static_cast<int>(millisecondsLeft(deadline))))
            return false;
    }
    return responses_.size() > before && jsonString(responses_.back(), "token") == name &&
           responses_.back().find("\"ok\":true") != std::string::npos;
}

// Events are not consumed, so one that arrived before the call satisfies it at once. An empty
// account matches any.
bool BaresipPhone::waitForEvent(const std::string& type, const std::string& account, int timeoutMs)
{
    const auto seen = [&] {
        for (const PhoneEvent& event : events_) {
            if (event.type == type && (account.empty() || event.account == account))
                return true;
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!seen() && millisecondsLeft(deadline) > 0) {
        if (!readControl(static_cast<int>(millisecondsLeft(deadline))))
            break;
    }
    // Checked once more, since the last read may have filed the event just as time ran out.
    return seen();
}

// Takes in what is already waiting with a single read that doesn't block, then returns copies in
// order of arrival.
std::vector<PhoneEvent> BaresipPhone::eventsOf(const std::string& type)
{
    (void)readControl(0);
    std::vector<PhoneEvent> found;
    for (const PhoneEvent& event : events_) {
        if (event.type == type)
            found.push_back(event);
    }
    return found;
}

// False means the connection is gone; a timeout returns true, so callers must check their own
// deadline.
bool BaresipPhone::readControl(int timeoutMs)
{
    if (control_ < 0)
        return false;
    pollfd wait{control_, POLLIN, 0};
    if (::poll(&wait, 1, timeoutMs) <= 0)
        return true;
    char buffer[8192];
    const ssize_t size = ::recv(control_, buffer, sizeof buffer, 0);
    if (size <= 0) {
        ::close(control_);
        // Marks the connection as lost, so that later commands and reads fail at once instead of
        // using a closed descriptor.
        control_ = -1;
        return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(size));
    // Netstrings: "<length>:<bytes>,".
    for (;;) {
        const std::size_t colon = pending_.find(':');
        if (colon == std::string::npos)
            break;
        const std::size_t length = std::strtoul(pending_.c_str(), nullptr, 10);
        // A message may arrive in pieces, so an incomplete one stays in pending_ for the next
        // read. From "5:hello,3:ab" the first 8 bytes are filed and erased, and "3:ab" waits for
        // the rest.
        if (pending_.size() < colon + 1 + length + 1)
            break;
        fileMessage(pending_.substr(colon + 1, length));
        pending_.erase(0, colon + 1 + length + 1);
    }
    return true;
}

// Sorts by plain text search; a message that is neither response nor event is dropped.
void BaresipPhone::fileMessage(const std::string& json)
{
    if (json.find("\"response\":true") != std::string::npos) {
        responses_.push_back(json);
        return;
    }
    if (json.find("\"event\":true") != std::string::npos)
        events_.push_back({jsonString(json, "type"), jsonString(json, "accountaor"), jsonString(json, "param")});
}

// Returns 0 if no answer shows up in time, and then leaves line untouched.
int BaresipPhone::registrationStatus(const std::string& user, int timeoutMs, std::string* line) const
{
    // "alice@example.test: {0/UDP/v4} 200 OK (server) [1 binding]" for a success, and for a failure
    // "reg: sip:alice@example.test: 503 <reason> (<warning>)" (after a colour code).
    std::string domain;
    // An unescaped dot would match any character in the pattern.
    for (char c : options_.domain)
        domain += (c == '.' ? std::string("\\.") : std::string(1, c));
    const std::regex answer("(?:^|reg: sip:)" + user + "@" + domain + ": (?:\\{[^}]*\\} )?([1-6][0-9][0-9]) ");
    int status = 0;
    (void)netpeer::waitUntil(
        [&] {
            std::istringstream lines(output());
            // The whole output is scanned without stopping at the first match, so the latest
            // answer wins: 503 followed by 200 gives 200.
            for (std::string text; std::getline(lines, text);) {
                std::smatch match;
                if (std::regex_search(text, match, answer)) {
                    status = std::stoi(match[1]);
                    if (line != nullptr)
                        *line = text;
                }
            }
            return status != 0;
        },
        timeoutMs);
    return status;
}

RtpCounts BaresipPhone::lastCallCounts(int timeoutMs) const
{
    // The end of a call prints "audio  Transmit: Receive:" and below it "packets:  <sent> <received>".
    RtpCounts counts;
    (void)netpeer::waitUntil(
        [&] {
            const std::string text = output();
            // The last such line belongs to the call that ended most recently.
            const std::size_t at = text.rfind("\npackets:");
            if (at == std::string::npos)
                return false;
            std::istringstream line(text.substr(at + 9));
            // Fails while the numbers are only partly written, and the wait then tries again.
            // "packets: 250 248" gives sent 250 and received 248.
            return static_cast<bool>(line >> counts.sent >> counts.received);
        },
        timeoutMs);
    return counts;
}

// Collects the addresses in the order received, repeats included.
std::vector<std::string> BaresipPhone::receivedConnectionAddresses() const
{
    // The trace heads each message with "UDP <from> -> <to>": received when <to> is this softphone.
    const std::string ownAddress = "-> " + options_.host + ":" + std::to_string(sipPort_);
    std::vector<std::string> addresses;
    std::istringstream lines(output());
    bool received = false;
    for (std::string line; std::getline(lines, line);) {
        // SIP lines end in CRLF and getline removes only the LF; a CR left over would end up in
        // the address.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The flag holds until the next header line, so the body lines in between count for that
        // message. The address is compared at the end of the line, so it has to match up to the
        // last digit of the port.
        if ((line.rfind("UDP ", 0) == 0 || line.rfind("TCP ", 0) == 0) && line.find(" -> ") != std::string::npos)
            received = line.size() >= ownAddress.size() &&
                       line.compare(line.size() - ownAddress.size(), ownAddress.size(), ownAddress) == 0;
        else if (received && line.rfind("c=IN IP4 ", 0) == 0)
            addresses.push_back(line.substr(9));
    }
    return addresses;
}

// Reads the file afresh on each call, so the text covers everything since the start.
std::string BaresipPhone::output() const
{
    return netpeer::readFile(dir_.file("baresip.out"));
}

std::string BaresipPhone::report() const
{
    std::string text = output();
    const std::size_t keep = 20000;
    // Keeps the end, where the latest messages are; the first line may be cut.
    if (text.size() > keep)
        text = text.substr(text.size() - keep);
    return "--- baresip (" + (options_.users.empty() ? std::string() : options_.users.front()) + ")\n" + text;
}

} // namespace baresippeer
