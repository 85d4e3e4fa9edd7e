/*
 * Drives a Python tunnel server for the tests: options become its arguments, knobs go to it as
 * lines of text, and results are parsed from the event lines it reports. Nearly every request
 * takes the same path: count the events, send the line through command(), wait for its COMMAND
 * echo, then look for events beyond the count. The event log keeps earlier lines, which is why
 * counts are taken first. Effects are looked for right after the echo without another wait, so
 * they must be reported by then.
 */
#include "tunnel/base/peer/TunnelServerProcess.h"

#include "net/peer/PeerUtil.h"
#include "tunnel/base/NtlmTestMessages.h"
#include "tunnel/base/peer/ServerAccount.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>

namespace tunnelpeer {

namespace {

// The server's unasked notice to the client.
const int CLIENT_MSG_TYPE = 61;
const int LEG_RESERVED_TYPE = 46;
const char* const FIELD_SEPARATOR = ";;";
const char* const CONNECTION_PREFIX = "conn=";
// Stands in an event line for a payload of no bytes, so that the hex word is there to be read.
const char* const EMPTY_PAYLOAD = "-";

} // namespace

TunnelServerProcess::Options TunnelServerProcess::controlOptions(std::string realm)
{
    Options options;
    options.realm = std::move(realm);
    options.method = LOGIN_METHOD;
    options.url = LOGIN_URL;
    options.users = {std::string(USER) + ":" + PASSWORD};
    options.echo = false;
    options.control = true;
    return options;
}

// error_ is read from peer_, so peer_ also has to be declared first: members are initialised in
// the order of their declaration.
TunnelServerProcess::TunnelServerProcess(const Options& options)
    : peer_(std::make_unique<PythonPeer>("tunnel_server.py", arguments(options))),
      error_(peer_->error())
{
}

std::vector<std::string> TunnelServerProcess::arguments(const Options& options)
{
    std::vector<std::string> args = {"--realm", options.realm, "--method",    options.method,
                                     "--url",   options.url,   "--misbehave", options.misbehave};
    // The flag is repeated for each user, and likewise for each leg below.
    for (const std::string& user : options.users)
        args.insert(args.end(), {"--user", user});
    for (const std::string& leg : options.legs)
        args.insert(args.end(), {"--leg", leg});
    if (!options.certFile.empty())
        args.insert(args.end(), {"--cert", options.certFile, "--key", options.keyFile});
    if (options.echo)
        args.push_back("--echo");
    if (options.control)
        args.push_back("--control");
    return args;
}

// True only when the newest echo equals the text. With two COMMAND lines logged it waits for a
// third, so an earlier identical command cannot pass for this one. The text has to be a single
// line.
bool TunnelServerProcess::command(const std::string& text)
{
    const size_t before = events("COMMAND").size();
    peer_->writeLine(text);
    return peer_->waitForLines("COMMAND", before + 1) && events("COMMAND").back() == "COMMAND " + text;
}

int TunnelServerProcess::connectionOf(const std::string& eventLine)
{
    // The last match counts, so the same letters earlier in the line do no harm. A line ending in
    // "conn=3" gives 3, one without the mark gives 0.
    const size_t at = eventLine.rfind(CONNECTION_PREFIX);
    return at == std::string::npos ? 0 : std::atoi(eventLine.c_str() + at + std::string(CONNECTION_PREFIX).size());
}

std::vector<TunnelServerProcess::ControlFrame> TunnelServerProcess::frames(const std::string& event, int type) const
{
    std::vector<ControlFrame> out;
    for (const std::string& line : events(event)) {
        std::istringstream in(line);
        std::string word;
        std::string hex;
        ControlFrame frame;
        // Lines with fewer than five words are skipped. "SENT 46 7 0 - conn=2" becomes type 46,
        // msgNo 7, status 0, an empty payload and connection 2.
        if (!(in >> word >> frame.type >> frame.msgNo >> frame.status >> hex))
            continue;
        frame.payload = hex == EMPTY_PAYLOAD ? "" : ntlmtest::fromHex(hex);
        frame.connection = connectionOf(line);
        if (type == ANY_TYPE || frame.type == type)
            out.push_back(frame);
    }
    return out;
}

// The count covers earlier frames too: to wait for one more, pass the present number plus one.
bool TunnelServerProcess::waitForControlFrame(int type, size_t count, int timeoutMs) const
{
    return netpeer::waitUntil([&] { return controlFrames(type).size() >= count; }, timeoutMs);
}

bool TunnelServerProcess::setConfigField(int index, const std::string& text)
{
    // An empty text leaves out the blank as well, giving "config 3" for index 3.
    return command("config " + std::to_string(index) + (text.empty() ? "" : " " + text));
}

bool TunnelServerProcess::withhold(int type, bool on)
{
    return command("withhold " + std::to_string(type) + (on ? " on" : " off"));
}

bool TunnelServerProcess::delay(int type, int ms)
{
    return command("delay " + std::to_string(type) + " " + std::to_string(ms));
}

bool TunnelServerProcess::fail(int type, const std::string& text)
{
    return command("fail " + std::to_string(type) + " " + text);
}

bool TunnelServerProcess::sendFrame(int type, const std::string& payload)
{
    const size_t before = events("SENT").size();
    // Hex keeps the payload one word, whatever blanks or line ends it holds.
    const std::string hex = ntlmtest::toHex(payload);
    // The echo alone does not prove a send; a new SENT line must have appeared too.
    return command("send " + std::to_string(type) + (hex.empty() ? "" : " " + hex)) && events("SENT").size() > before;
}

bool TunnelServerProcess::sendClientMsg(const std::string& user, const std::string& method, const std::string& arg,
                                        const std::string& text)
{
    // Four fields in fixed order, as in "u;;m;;a;;t"; an empty one still keeps its separators.
    const std::string payload = user + FIELD_SEPARATOR + method + FIELD_SEPARATOR + arg + FIELD_SEPARATOR + text;
    return sendFrame(CLIENT_MSG_TYPE, payload);
}

bool TunnelServerProcess::setConnectAnswer(const std::string& address, int port, const std::string& forceRelay)
{
    return command("connect-answer " + address + " " + std::to_string(port) +
                   (forceRelay.empty() ? "" : " " + forceRelay));
}

bool TunnelServerProcess::sendLegReserved(const std::string& user, const std::string& callId,
                                          const std::string& remoteUser, const std::string& mediaName)
{
    // Counts this type alone, so another frame sent meanwhile is not taken for the notice.
    const size_t before = sentFrames(LEG_RESERVED_TYPE).size();
    return command("leg-reserved " + user + " " + callId + " " + remoteUser + " " + mediaName) &&
           sentFrames(LEG_RESERVED_TYPE).size() > before;
}

std::vector<std::string> TunnelServerProcess::secondWords(const std::string& event) const
{
    std::vector<std::string> out;
    for (const std::string& line : events(event)) {
        std::istringstream in(line);
        std::string word;
        std::string second;
        // A line with nothing after the event name is left out, so the result can be shorter than
        // the event list.
        if (in >> word >> second)
            out.push_back(second);
    }
    return out;
}

std::vector<TunnelServerProcess::Leg> TunnelServerProcess::reservedLegs() const
{
    std::vector<Leg> out;
    for (const std::string& line : events("LEG-RESERVED")) {
        std::istringstream in(line);
        std::string word;
        Leg leg;
        // A leg missing any of its words is dropped whole, never returned half filled.
        if (in >> word >> leg.legId >> leg.challenge >> leg.kind >> leg.callId >> leg.mediaName)
            out.push_back(leg);
    }
    return out;
}

TunnelServerProcess::Leg TunnelServerProcess::reserveLeg(const std::string& kind, const std::string& callId,
                                                         const std::string& mediaName)
{
    return reserveBy("reserve " + kind + " " + callId + " " + mediaName);
}

TunnelServerProcess::Leg TunnelServerProcess::reserveStreamLeg(const std::string& host, int port)
{
    return reserveBy("reserve stream " + host + " " + std::to_string(port));
}

// Returns a default Leg when the command fails or no new leg shows up. Without the count, a
// refused reservation would hand back the leg of an earlier one.
TunnelServerProcess::Leg TunnelServerProcess::reserveBy(const std::string& text)
{
    const size_t before = reservedLegs().size();
    if (!command(text) || reservedLegs().size() <= before)
        return {};
    return reservedLegs().back();
}

std::vector<TunnelServerProcess::MediaStat> TunnelServerProcess::mediaStats()
{
    const size_t before = events("MEDIA-STAT").size();
    std::vector<MediaStat> out;
    if (!command("media-stats"))
        return out;
    const std::vector<std::string> lines = events("MEDIA-STAT");
    // Lines before this index answer earlier calls; only the new ones belong to this snapshot.
    for (size_t i = before; i < lines.size(); ++i) {
        std::istringstream in(lines[i]);
        std::string word;
        std::string ordered;
        MediaStat stat;
        if (in >> word >> stat.legId >> stat.kind >> stat.connection >> stat.framesIn >> stat.bytesIn >> ordered >>
            stat.seqSum >> stat.framesOut >> stat.bytesOut >> stat.dropped) {
            stat.ordered = ordered == "yes";
            out.push_back(stat);
        }
    }
    return out;
}

// Lines already logged count, so this can return at once.
bool TunnelServerProcess::waitForLine(const std::string& prefix, int timeoutMs) const
{
    // Without a blank, find() gives npos and the whole prefix is the event name.
    const std::string event = prefix.substr(0, prefix.find(' '));
    return netpeer::waitUntil(
        [&] {
            // The prefix must end at a word boundary: "UDP-BOUND 1" matches "UDP-BOUND 1 rtp" but
            // not "UDP-BOUND 12 rtp".
            for (const std::string& line : events(event))
                if (line.compare(0, prefix.size(), prefix) == 0 &&
                    (line.size() == prefix.size() || line[prefix.size()] == ' '))
                    return true;
            return false;
        },
        timeoutMs);
}

bool TunnelServerProcess::waitForUdpBound(int legId, bool rtcp, int timeoutMs) const
{
    return waitForLine("UDP-BOUND " + std::to_string(legId) + (rtcp ? " rtcp" : " rtp"), timeoutMs);
}

std::vector<int> TunnelServerProcess::releasedLegs() const
{
    std::vector<int> out;
    for (const std::string& id : secondWords("LEG-RELEASED"))
        out.push_back(std::atoi(id.c_str()));
    return out;
}

// Plays a media client over a plain socket of its own. The outcome is read from event counts, so
// no other hello may arrive meanwhile.
bool TunnelServerProcess::helloAccepted(int legId, int challenge) const
{
    // Both counts are taken before connecting; a later count could already include the answer and
    // the wait would run out.
    const size_t accepted = events("HELLO").size();
    const size_t refused = events("HELLO-REJECT").size() + events("MEDIA-FULL").size();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(mediaPort()));
    // Two 16-bit numbers, high byte first: leg 0x1234 with challenge 0x00ab goes out as 12 34 00
    // ab. Higher bits are cut off.
    const uint8_t hello[] = {static_cast<uint8_t>(legId >> 8), static_cast<uint8_t>(legId),
                             static_cast<uint8_t>(challenge >> 8), static_cast<uint8_t>(challenge)};
    const bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      ::send(fd, hello, sizeof hello, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof hello);
    // Waiting for either outcome lets a refusal end the wait early. The socket stays open until
    // then.
    const bool answered = sent && netpeer::waitUntil(
                                      [&] {
                                          return events("HELLO").size() > accepted ||
                                                 events("HELLO-REJECT").size() + events("MEDIA-FULL").size() > refused;
                                      },
                                      5000);
    ::close(fd);
    // A failed connection, a refusal and a timeout all give false.
    return answered && events("HELLO").size() > accepted;
}

} // namespace tunnelpeer
