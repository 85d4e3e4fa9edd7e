#!/usr/bin/env python3
"""A test tunnel server on loopback: the login, the media-engine hello and framed traffic.

Written from the wire formats alone, so that a fault shared with the engine cannot hide.

Login ports (plain TCP and TLS) speak byte frames ("BYTES&&&", 4-byte big-endian length,
payload) until the login is done:

  client  VD-im2 CRLF clientId CRLF
  server  c1 CRLF realm CRLF - CRLF - CRLF auth CRLF nonce CRLF       (fresh random nonce)
  client  r1 CRLF cnonce CRLF nonce CRLF nc CRLF response CRLF user CRLF url CRLF clientId CRLF auth CRLF
  server  VD-im-99, or a text beginning with "Rej"
  client  pn CRLF 2 CRLF
  server  VD-pn-99

The response is MD5hex(K ":" nonce ":" nc ":" cnonce ":" qop ":" MD5hex(method ":" url)) where
K spells the user's password hash, MD5hex(user ":" realm ":" password), once more in hex; the
client nonce is 8 lower-case hex digits, new in every login. After the login the connection
carries simple frames (2-byte big-endian length, payload).

Media ports (plain TCP and TLS) take a 4-byte hello first: leg id and challenge, 16 bits each,
big-endian; a pair that is neither given by --leg nor reserved and not yet released closes the
connection (HELLO-REJECT). Their sockets have a small receive buffer (16 KB asked), so that a
reader that stops congests its client soon. A pair of UDP ports (udp and udp+1) is the media
engine's relay: RTP on udp, RTCP on udp+1.

The media engine. Each leg has a kind: datagram (RESERVE_LEG with any transport type code but 3
and 4, and every --leg leg), udp (RESERVE_LEG with code 3, UP_DOWN_UDP_UDP) or stream (reserved
for an external connection's "create", or by RESERVE_LEG with code 4, GUAR_INT_TCP); a reserved leg keeps its call id (RESERVE_LEG field 6) and media
name (field 3). Up to 10 TCP connections at a time join a datagram or udp leg (a udp leg numbers them from 2, after its two relay ports), one a stream leg; the
next is refused and closed (MEDIA-FULL). A leg's connections are numbered 0, 1, ... in join
order, never reused. Datagram legs carry media-tunnel frames (2-byte big-endian length L, L
bytes: the kind byte, 0x00 RTP and non-zero RTCP, then the datagram); the frame's sequence number
is the 4 bytes after the kind byte, big-endian (a udp datagram's: its first 4 bytes). --leg legs
behave as before: every frame is printed (FRAME) and echoed while echo is on (and counted).
Reserved datagram and udp legs follow the media mode (media-mode), printing nothing per frame:
  echo   a frame goes back on the connection it came from, a UDP datagram to its source from the
         port it came to, unchanged (a STUN trailer included)
  pair   a frame or datagram goes to the partner: the oldest other reserved leg of the same call
         id and media name. To a datagram leg it goes round robin over its connections (dropped
         while the chosen one has more than 1 MiB unsent, or is closing), as a
         frame (a UDP datagram gets kind 0x00 from udp and 0x80 from udp+1); to a udp leg it
         goes as a plain datagram (the frame's kind byte picks RTP or RTCP) to that leg's learned
         source of that port. A STUN message with an address trailer (first byte's two top bits
         clear, exactly 6 bytes longer than its length field + 20) gets the trailer replaced by
         the address the relay knows the sender by: its UDP source, or its TCP connection's peer
         address. Without a partner, a connection or a learned source it is dropped (counted), and
         so is an empty frame, which has no kind byte.
  sink   frames and datagrams are only counted
A udp leg learns its RTP (RTCP) source from the first datagram that arrives on udp (udp+1) from
an unknown source: it is bound to the oldest reserved udp leg that has no source yet on that
port (UDP-BOUND); with no such leg the datagram is dropped (UDP-STRAY, once per source).
A stream leg's media connection (one at a time) is piped to the host and port of the "create" request
(a loopback address or localhost, else STREAM-FAILED not-loopback): raw bytes both ways
(STREAM-UP); when that connect fails the media connection closes (STREAM-FAILED); either side
closing closes the other (STREAM-DOWN). Releasing the leg ("close", RELEASE_LEG or the release
command) loses nothing the client sent: the media connection is still read, and passed on, to
its end, and both sides close then, or after RELEASE_LINGER_SECONDS when the client does not close.
A stream leg of RESERVE_LEG has no host: its media connection is piped to
that of its partner, the oldest other such leg of the same call id and media name (STREAM-PAIRED
legId partnerId, once both have joined; until then its bytes wait in the socket), in every media
mode; either side closing closes the other. Releasing a datagram or udp leg only stops new hellos and forgets its
sources; its connections stay until they close.
The throttle reads the first connection (index 0) of each datagram leg and each paired stream leg
at a given rate, or not at
all (a frame whose read was under way when it came on is held, not passed on); the others are read
as usual. Nothing is lost: what the client sent waits in the sockets
and is read once the throttle is off.

With control on, a logged-in connection carries control frames, one per simple frame: type
code (2 bytes), message number (2 bytes), status byte (0 failed, else OK), payload of text fields
joined by ";;". The server answers GET_CLIENT_CONFIG (10) with GET_CLIENT_CONFIG_RESP (11): the
request's number, status 1 and 13 fields (0 server list joined by "}]", 1 SIP address, 2 latest
version, 3 download URL, 4 and 5 empty, 6 multi audio, 7 multi video, 8 measure interval,
9 messages on the same channel, 10 connections, 11 sensitivity, 12 server version id) and keeps
the request's LAN-check address and port (its fields 5 and 7) as the connection's; it answers
KEEP_ALIVE_REQUEST (64) with KEEP_ALIVE_RESPONSE (65), the same number and payload. SIP_REQUEST
(62: user, call id, SIP text) goes to the service's SIP side (sip_service.py), off at start: in
echo mode (sip-echo on) it is answered with SIP_RESPONSE (63): the request's number and the
fields user, empty, the same SIP text; in service and relay modes the SIP side sends SIP_RESPONSE
frames of its own (fields: user, empty, SIP text; the server's next message number). Each
connection that logs in with control on gets a UDP socket of its own for the relay (SIP-SOCKET).

Registration and leg requests (field 0 the user) are answered by the type one code higher, with
the request's number and status 1:
  REGISTER_USER (12), UNREGISTER_USER (14), DISCONNECT_USERS (18), JOIN_LEG (22),
  UNREG_RES_LISTENER (55)      user
  CONNECT_USERS (16: user, remote user, call id)
                               user, the LAN-check address and port of the connection the remote
                               user reaches (the first that gave them), force relay false; without
                               one 127.0.0.1, 5060, false; connect-answer sets fixed fields instead
  RESERVE_LEG (20)             user, media host name, media TCP port, UDP port, leg id, challenge,
                               media host address; the leg is reserved (leg ids count up from 1
                               past those in use, challenges are random 16-bit numbers)
  RELEASE_LEG (24: user, call id, leg id)   user; the leg is no longer reserved
  REG_RES_LISTENER (44: user, call id, remote user)
                               user, empty, call id, remote user, media host address
EXTERNAL_CONN_REQUEST (66) "create" (connection id, create, host, port) is answered with
EXTERNAL_CONN_RESPONSE (67): connection id, connUp, media host name, media host address, media
TCP port, leg id, challenge (a leg reserved for it), or with the external knob: connection id,
connDown, error text ("Bad port" when the port is no TCP port). "close" (connection id, close)
releases its leg and gets no answer; a RESERVE_LEG when all leg ids are taken fails with "No
media leg free".
The media host name is the --host address unless set by me-host; its address is always the
--host address (127.0.0.1 unless given), on which every listener, the relay's UDP ports and the
SIP relay sockets are bound.
Other frames get no answer.

Knobs (arguments, and the same words as lines on stdin): "misbehave MODE" with MODE one of
none, reject (refuse every login), close-after-challenge, stall (accept and never answer),
malformed (answer the first login message with unknown text in a byte frame), oversized
(answer it with a byte-frame head declaring 1,000,000 bytes); "echo on|off" (send every simple
frame back); "control on|off" (decode and answer control frames instead of echoing).
Commands on stdin only, TYPE being a message type's name or code:
  config FIELD [TEXT]      sets a field of the configuration answer; FIELD is its index (0-12)
                           or one of servers, sip, version, url, audio, video, interval,
                           same-channel, connections, sensitivity, server-version; TEXT is the
                           rest of the line (none: empty)
  withhold TYPE on|off     never answer requests of that type
  delay TYPE MS            answer them MS milliseconds late (0: at once)
  hold TYPE on|off         keep their answers back (HELD type msgNo conn=C for each); off sends
                           the kept ones, oldest first, to the connections still open, then
                           answers as usual
  fail TYPE TEXT           answer them with status 0 and the fields F and TEXT ("off" undoes it),
                           F being the request's field 0 for registration, leg and external
                           requests (so the answer reaches its user) and empty otherwise
  sip-echo on|off          answer SIP_REQUEST as above ("sip echo", "sip off")
  sip off|echo|service     the SIP side's mode (sip_service.py): none, echo, registrar and router
  sip relay HOST PORT      relay mode: SIP text to that SIP server from each user's own socket
  sip router HOST[:PORT]   the sent-by of the router's Via in service mode
  sip pace N|off           take at most N SIP texts a second from each connection, reading
                           nothing of it in between (a service slower than its users)
  sip server TEXT          the registrar's Server header, product/version
  sip password TEXT|-      the registrar challenges REGISTER (401) and checks Digest credentials
                           made with that password; "-" stops it
  sip register-answer CODE [REASON] | off
                           the registrar answers every REGISTER with that failure
  send TYPE [HEX]          a frame from the server to every logged-in control connection:
                           status 1, the next server message number, the payload in hex
  send-to USER TYPE [HEX]  the same to the connections USER reaches: those that logged in as
                           USER or registered USER (REGISTER_USER, until UNREGISTER_USER)
  clientmsg USER METHOD ARG [TEXT]
                           a CLIENT_MSG with those four fields ("-" stands for an empty one), to
                           the connections USER reaches, or to every one when it reaches none
  drop                     closes every logged-in control connection now
  me-host NAME             the media host name handed out
  connect-answer ADDR PORT [FORCE]
                           the CONNECT_USERS answer's fields; without FORCE it has only three;
                           "connect-answer peer" answers with the remote user's again
  external connUp|connDown [TEXT]
                           how EXTERNAL_CONN_REQUEST "create" is answered (connDown: with TEXT)
  leg-reserved USER CALLID REMOTE MEDIA
                           a LEG_RESERVED notice with those four fields, as clientmsg does
  media-mode echo|pair|sink
                           the media mode of reserved legs (echo at start)
  media-throttle first RATE
                           reads connection 0 of each datagram leg at RATE bytes per second
                           (0: not at all); "media-throttle off" reads it at full speed again
  media-stats              prints one MEDIA-STAT line per connection that ever joined a leg (per
                           relay port of a udp leg), then the confirmation
  reserve datagram|udp CALLID MEDIA
  reserve stream HOST PORT reserves a leg as RESERVE_LEG or "create" does (LEG-RESERVED); not
                           confirmed when no leg id is free
  release LEGID            releases a leg as RELEASE_LEG does
A command is confirmed with the line "COMMAND <the command>" ("COMMAND-UNKNOWN" otherwise).

Output, one line each: "READY tcp=P tls=Q media=M mediatls=N udp=U" (0 for a TLS port without
a certificate), then events: ACCEPT kind, TLS-FAILED kind reason, LOGIN-OK user clientId conn=C,
LOGIN-REJECT reason, HELLO legId challenge, HELLO-REJECT legId challenge, FRAME n hex,
CLOSED conn=C. Connections are numbered from 1 in the order accepted. With control on:
"CFRAME type msgNo status hex conn=C" for each control frame received, "SENT type msgNo status hex
conn=C" for each one sent (numbers decimal, hex "-" for an empty payload),
"SEND-REFUSED too-long type msgNo conn=C" for an answer too long for a simple frame, "HELD type
msgNo conn=C" for an answer kept back by hold, and
"MALFORMED short-frame hex conn=C" for a frame too short to decode, after which that connection
closes; "REGISTERED user" and "UNREGISTERED user" for answered (un)registrations,
"SIP-SOCKET user host:port conn=C" for a login's relay socket, and the SIP side's "SIP-REGISTER
aor expires conn=C", "SIP-UNREGISTER aor conn=C", "SIP-ROUTE method|code aor|- conn=FROM conn=TO",
"SIP-UNKNOWN method aor conn=C" and "SIP-DROP reason conn=C";
"LEG-RESERVED legId challenge kind callId mediaName" ("-" for an empty one) and "LEG-RELEASED
legId" as legs come and go (control on or off). The media engine: "MEDIA-JOIN legId index" and
"MEDIA-LEAVE legId index" for each connection that joined a leg with its hello (after HELLO),
"MEDIA-FULL legId challenge" for one refused because the leg is full, "UDP-BOUND legId rtp|rtcp
host:port", "UDP-STRAY rtp|rtcp host:port", "STREAM-UP legId host port", "STREAM-FAILED legId
reason", "STREAM-DOWN legId". media-stats prints "MEDIA-STAT legId kind index framesIn bytesIn
ordered seqSum framesOut bytesOut dropped": index is the connection's (udp legs: 0 RTP, 1 RTCP),
bytes count the frames' length fields (stream legs: the bytes of each chunk
passed, a chunk counting as one frame), ordered is yes while every
frame's sequence number was above the one before (frames too short to hold one left out), seqSum
is their sum modulo 2^64, dropped counts what pair mode could not deliver.
It ends when stdin closes, on SIGTERM, or after --lifetime seconds.
"""

import argparse
import asyncio
import hashlib
import ipaddress
import re
import secrets
import signal
import socket
import ssl
import struct
import sys

# The peers run from the source tree, which must stay free of compiled files.
sys.dont_write_bytecode = True
from peer_io import emit, read_commands  # noqa: E402
from sip_service import SipService  # noqa: E402

BYTES_MARKER = b"BYTES&&&"
BYTE_HEAD = struct.Struct("!8sI")
SIMPLE_HEAD = struct.Struct("!H")
HELLO = struct.Struct("!HH")
# Login messages are a few lines; anything longer is no login.
MAX_LOGIN_MESSAGE = 4096
OVERSIZED_LENGTH = 1000000
QOP = "auth"
CNONCE = re.compile("[0-9a-f]{8}")
PROTOCOL_VERSION_REQUEST = "pn\r\n2\r\n"
MODES = ("none", "reject", "close-after-challenge", "stall", "malformed", "oversized")
# A peer that neither talks nor closes is given up after this long.
IDLE_SECONDS = 60
ON_OFF = ("on", "off")

CONTROL_HEAD = struct.Struct("!HHB")
MAX_SIMPLE_PAYLOAD = 65535
FIELD_SEPARATOR = b";;"
MSG_TYPES = {
    "UNKNOWN": 0, "REQUEST_TIMEOUT": 1, "REQUEST_FAILED": 2, "GET_CLIENT_CONFIG": 10,
    "GET_CLIENT_CONFIG_RESP": 11, "REGISTER_USER": 12, "REGISTER_USER_RESP": 13, "UNREGISTER_USER": 14,
    "UNREGISTER_USER_RESP": 15, "CONNECT_USERS": 16, "CONNECT_USERS_RESP": 17, "DISCONNECT_USERS": 18,
    "DISCONNECT_USERS_RESP": 19, "RESERVE_LEG": 20, "RESERVE_LEG_RESP": 21, "JOIN_LEG": 22,
    "JOIN_LEG_RESP": 23, "RELEASE_LEG": 24, "RELEASE_LEG_RESP": 25, "REG_RES_LISTENER": 44,
    "REG_RES_LISTENER_RESP": 45, "LEG_RESERVED": 46, "UNREG_RES_LISTENER": 55,
    "UNREG_RES_LISTENER_RESP": 56, "CLIENT_MSG": 61, "SIP_REQUEST": 62, "SIP_RESPONSE": 63,
    "KEEP_ALIVE_REQUEST": 64, "KEEP_ALIVE_RESPONSE": 65, "EXTERNAL_CONN_REQUEST": 66,
    "EXTERNAL_CONN_RESPONSE": 67, "SIP_MSG": 72,
}
GET_CLIENT_CONFIG = MSG_TYPES["GET_CLIENT_CONFIG"]
SIP_REQUEST = MSG_TYPES["SIP_REQUEST"]
KEEP_ALIVE_REQUEST = MSG_TYPES["KEEP_ALIVE_REQUEST"]
CLIENT_MSG = MSG_TYPES["CLIENT_MSG"]
LEG_RESERVED = MSG_TYPES["LEG_RESERVED"]
EXTERNAL_CONN_REQUEST = MSG_TYPES["EXTERNAL_CONN_REQUEST"]
# Requests about one user (field 0) of the registration; each is answered by the next code.
USER_REQUESTS = ("REGISTER_USER", "UNREGISTER_USER", "CONNECT_USERS", "DISCONNECT_USERS", "RESERVE_LEG",
                 "JOIN_LEG", "RELEASE_LEG", "REG_RES_LISTENER", "UNREG_RES_LISTENER")
# Requests whose failing answer keeps field 0, so that it reaches the user or connection it is for.
ROUTED_REQUESTS = {MSG_TYPES[name] for name in USER_REQUESTS} | {EXTERNAL_CONN_REQUEST}
# The requests this server answers, and the type of each answer.
ANSWERS = {
    GET_CLIENT_CONFIG: MSG_TYPES["GET_CLIENT_CONFIG_RESP"],
    KEEP_ALIVE_REQUEST: MSG_TYPES["KEEP_ALIVE_RESPONSE"],
    SIP_REQUEST: MSG_TYPES["SIP_RESPONSE"],
}
ANSWERS.update({code: code + 1 for code in ROUTED_REQUESTS})
CONFIG_NAMES = {
    "servers": 0, "sip": 1, "version": 2, "url": 3, "audio": 6, "video": 7, "interval": 8,
    "same-channel": 9, "connections": 10, "sensitivity": 11, "server-version": 12,
}
DEFAULT_CONFIG = ["", "", "", "", "", "", "false", "false", "0", "0", "0", "0", ""]
SERVER_MSG_NO_LIMIT = 65535
# Leg ids and challenges are 16-bit numbers in the media hello.
LEG_LIMIT = 65536
DEFAULT_CONNECT_ANSWER = ["127.0.0.1", "5060", "false"]
# GET_CLIENT_CONFIG's fields of the engine's LAN-check address and port.
LAN_ADDRESS_FIELD, LAN_PORT_FIELD = 5, 7
EXTERNAL_ANSWERS = ("connUp", "connDown")
DEFAULT_CONN_DOWN_TEXT = "Connection refused"
UDP_BIND_ATTEMPTS = 20
NO_LEG_FREE = "No media leg free"
BAD_PORT = "Bad port"
PORT_LIMIT = 65535

# The media engine. Leg kinds: frames over TCP, plain UDP on the relay ports, raw TCP bytes.
DATAGRAM, UDP, STREAM = "datagram", "udp", "stream"
# RESERVE_LEG's transport type codes for UDP both ways and for a stream between two parties;
# every other code reserves a datagram leg.
UP_DOWN_UDP_UDP = "3"
GUAR_INT_TCP = "4"
MAX_LEG_CONNECTIONS = 10
MEDIA_MODES = ("echo", "pair", "sink")
# The relay ports, by index: RTP on udp, RTCP on udp+1.
RTP, RTCP = 0, 1
PORT_NAMES = ("rtp", "rtcp")
RTCP_KIND = 0x80
MEDIA_RCVBUF = 16384
# What a media connection's reader buffers before it stops reading the socket.
MEDIA_READ_LIMIT = 16384
STREAM_CHUNK = 65536
STREAM_CONNECT_SECONDS = 5
# How long a released stream leg waits for its client's close before closing it.
RELEASE_LINGER_SECONDS = 5
# A throttled reader looks at the throttle again at least this often.
THROTTLE_TICK = 0.05
# What a pair partner that does not read may have waiting in the server before datagrams to it drop.
MAX_PAIR_BACKLOG = 1 << 20
SEQ = struct.Struct("!I")
SEQ_SUM_LIMIT = 1 << 64
STUN_HEAD = 20
TRAILER = struct.Struct("!4sH")


class ProtocolError(Exception):
    """The peer broke the protocol; the text is the reason reported."""


class Refused(Exception):
    """A request this server cannot grant; the text is the error field of its failing answer."""


def is_number(word):
    """Plain ASCII digits: str.isdigit() also takes digits int() refuses."""
    return word.isascii() and word.isdigit()

def hex_or_dash(data):
    return data.hex() if data else "-"


def fields_of(payload):
    return payload.decode("utf-8", "replace").split(FIELD_SEPARATOR.decode())


def join_fields(*fields):
    return FIELD_SEPARATOR.join(str(f).encode("utf-8") for f in fields)


def field(fields, index):
    return fields[index] if index < len(fields) else ""


def msg_type(word):
    """The code of a message type given by name or code, or None."""
    if word in MSG_TYPES:
        return MSG_TYPES[word]
    if is_number(word) and int(word) <= SERVER_MSG_NO_LIMIT:
        return int(word)
    return None


def md5hex(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def expected_response(hash_text, nonce, nc, cnonce, method, url):
    key = hash_text.encode("utf-8").hex()
    return md5hex(":".join((key, nonce, nc, cnonce, QOP, md5hex(method + ":" + url))))


class Settings:
    def __init__(self, args):
        self.realm = args.realm
        self.method = args.method
        self.url = args.url
        self.hashes = {}
        for entry in args.user:
            name, sep, password = entry.partition(":")
            if not sep or not name:
                raise SystemExit("--user wants name:password, got " + entry)
            self.hashes[name] = md5hex(name + ":" + self.realm + ":" + password)
        self.legs = set()
        for entry in args.leg:
            leg, sep, challenge = entry.partition(":")
            if not sep:
                raise SystemExit("--leg wants ID:CHALLENGE, got " + entry)
            self.legs.add((int(leg, 0), int(challenge, 0)))
        self.mode = args.misbehave
        self.echo = args.echo
        self.control = args.control
        self.host = args.host
        self.config = list(DEFAULT_CONFIG)
        self.withheld = set()
        self.held = set()
        self.delays = {}
        self.failures = {}
        self.me_host = args.host
        # None: the remote user's LAN-check address and port.
        self.connect_answer = None
        self.external = ("connUp", "")
        self.media_mode = "echo"

    def command(self, line):
        """Applies one stdin command; answers whether it was understood."""
        words = line.split()
        if len(words) == 2 and words[0] == "misbehave" and words[1] in MODES:
            self.mode = words[1]
        elif len(words) == 2 and words[0] in ("echo", "control") and words[1] in ON_OFF:
            setattr(self, words[0].replace("-", "_"), words[1] == "on")
        elif len(words) == 2 and words[0] == "media-mode" and words[1] in MEDIA_MODES:
            self.media_mode = words[1]
        elif words[0] == "config":
            return self.set_config(line)
        elif len(words) == 2 and words[0] == "me-host":
            self.me_host = words[1]
        elif words[0] == "connect-answer" and len(words) in (3, 4) and is_number(words[2]):
            self.connect_answer = words[1:]
        elif words == ["connect-answer", "peer"]:
            self.connect_answer = None
        elif words[0] == "external" and len(words) >= 2 and words[1] in EXTERNAL_ANSWERS:
            text = line.split(None, 2)[2] if len(words) > 2 else DEFAULT_CONN_DOWN_TEXT
            self.external = (words[1], text)
        elif len(words) >= 3 and msg_type(words[1]) is not None:
            return self.type_command(words[0], msg_type(words[1]), line.split(None, 2)[2])
        else:
            return False
        return True

    def type_command(self, name, code, rest):
        """withhold, delay and fail, each about one message type."""
        if name == "withhold" and rest in ON_OFF:
            if rest == "on":
                self.withheld.add(code)
            else:
                self.withheld.discard(code)
        elif name == "delay" and is_number(rest):
            self.delays[code] = int(rest)
        elif name == "fail" and rest == "off":
            self.failures.pop(code, None)
        elif name == "fail":
            self.failures[code] = rest
        else:
            return False
        return True

    def set_config(self, line):
        parts = line.split(None, 2)
        if len(parts) < 2:
            return False
        key = parts[1]
        index = CONFIG_NAMES.get(key, int(key) if is_number(key) else None)
        if index is None or index >= len(self.config):
            return False
        self.config[index] = parts[2] if len(parts) == 3 else ""
        return True


class ConnStats:
    """What one media connection (or one relay port of a udp leg) carried."""

    def __init__(self):
        self.frames_in = 0
        self.bytes_in = 0
        self.ordered = True
        self.last_seq = None
        self.seq_sum = 0
        self.frames_out = 0
        self.bytes_out = 0
        self.dropped = 0

    def received(self, datagram, size):
        """Counts one frame (datagram: its bytes after the kind byte) of size bytes on the wire."""
        self.frames_in += 1
        self.bytes_in += size
        if datagram is not None and len(datagram) >= SEQ.size:
            (seq,) = SEQ.unpack_from(datagram)
            if self.last_seq is not None and seq <= self.last_seq:
                self.ordered = False
            self.last_seq = seq
            self.seq_sum = (self.seq_sum + seq) % SEQ_SUM_LIMIT

    def received_bytes(self, size):
        self.bytes_in += size

    def sent(self, size):
        self.frames_out += 1
        self.bytes_out += size

    def line(self, leg, index):
        return ("MEDIA-STAT", leg.id, leg.kind, index, self.frames_in, self.bytes_in,
                "yes" if self.ordered else "no", self.seq_sum, self.frames_out, self.bytes_out, self.dropped)


class Leg:
    """A leg the media port takes: its call, its kind, the connections that joined it."""

    def __init__(self, leg_id, challenge, kind, call_id="", media="", target=None, fixed=False):
        self.id = leg_id
        self.challenge = challenge
        self.kind = kind
        self.call_id = call_id
        self.media = media
        self.target = target
        self.fixed = fixed
        self.released = False
        # Live media connections, oldest first, and the stats of every one that joined, by index.
        self.conns = []
        self.stats = [ConnStats(), ConnStats()] if kind == UDP else []
        self.next_turn = 0
        # udp legs: the learned source of RTP and of RTCP.
        self.sources = [None, None]
        self.remote_writer = None

    def capacity(self):
        return 1 if self.kind == STREAM else MAX_LEG_CONNECTIONS

    def join(self, conn):
        media_conn = MediaConn(conn, self, len(self.stats))
        self.stats.append(media_conn.stats)
        self.conns.append(media_conn)
        return media_conn

    def next_conn(self):
        """Round robin over the live connections; None without one."""
        if not self.conns:
            return None
        media_conn = self.conns[self.next_turn % len(self.conns)]
        self.next_turn += 1
        return media_conn

    def stat_lines(self):
        return [stats.line(self, index) for index, stats in enumerate(self.stats)]


class MediaConn:
    """One TCP connection that joined a leg with its hello."""

    def __init__(self, conn, leg, index):
        self.conn = conn
        self.leg = leg
        self.index = index
        self.stats = ConnStats()
        self.next_read = 0.0
        peer = conn.writer.get_extra_info("peername") or ("0.0.0.0", 0)
        self.address = (peer[0], peer[1])

    def write_frame(self, payload):
        self.conn.write_simple_frame(payload)
        self.stats.sent(len(payload) + SIMPLE_HEAD.size)


class MediaLegs:
    """The legs the media port accepts: those of --leg, and those reserved and not yet released."""

    def __init__(self, fixed):
        self.fixed = {pair: Leg(pair[0], pair[1], DATAGRAM, fixed=True) for pair in fixed}
        self.reserved = {}
        # Every leg by id until the id is reserved again, for the statistics.
        self.history = {}
        self.next_leg = 1

    def find(self, leg, challenge):
        """The leg that hello opens, or None."""
        found = self.reserved.get(leg)
        if found is not None and found.challenge == challenge:
            return found
        return self.fixed.get((leg, challenge))

    def reserve(self, kind, call_id="", media="", target=None):
        """A fresh leg; None when every leg id is taken."""
        for _ in range(LEG_LIMIT):
            leg = self.next_leg
            self.next_leg = leg % (LEG_LIMIT - 1) + 1
            if leg not in self.reserved and all(leg != fixed for fixed, _ in self.fixed):
                reserved = Leg(leg, secrets.randbelow(LEG_LIMIT), kind, call_id, media, target)
                self.reserved[leg] = reserved
                self.history.pop(leg, None)
                self.history[leg] = reserved
                emit("LEG-RESERVED", leg, reserved.challenge, kind, call_id or "-", media or "-")
                return reserved
        return None

    def release(self, leg):
        """The leg released, or None when it was not reserved."""
        released = self.reserved.pop(leg, None)
        if released is not None:
            released.released = True
            emit("LEG-RELEASED", leg)
        return released

    def partner(self, leg):
        """The oldest other reserved leg of the same call and media, or None."""
        for other in self.reserved.values():
            if other is not leg and other.kind != STREAM and (other.call_id, other.media) == (leg.call_id, leg.media):
                return other
        return None

    def stream_partner(self, leg):
        """The oldest other hostless stream leg of the same call and media, or None."""
        for other in self.reserved.values():
            if (other is not leg and other.kind == STREAM and other.target is None
                    and (other.call_id, other.media) == (leg.call_id, leg.media)):
                return other
        return None

    def waiting_udp(self, port):
        """The oldest reserved udp leg without a source on that port (RTP 0, RTCP 1), or None."""
        for leg in self.reserved.values():
            if leg.kind == UDP and leg.sources[port] is None:
                return leg
        return None

    def all_legs(self):
        return list(self.fixed.values()) + list(self.history.values())


class RelayTarget:
    """A udp leg that a datagram was relayed to."""

    def __init__(self, leg):
        self.leg = leg


class Throttle:
    """Slows or stops the reading of the first connection (index 0) of each datagram leg."""

    def __init__(self):
        # None: off; 0: not read at all; else bytes per second.
        self.rate = None
        self.changed = asyncio.Event()

    def set(self, rate):
        self.rate = rate
        self.changed.set()
        self.changed = asyncio.Event()

    def applies(self, media_conn):
        leg = media_conn.leg
        paired_stream = leg.kind == STREAM and leg.target is None
        return self.rate is not None and media_conn.index == 0 and (leg.kind == DATAGRAM or paired_stream)

    async def wait_turn(self, media_conn):
        loop = asyncio.get_running_loop()
        while self.applies(media_conn):
            wait = THROTTLE_TICK if self.rate == 0 else media_conn.next_read - loop.time()
            if wait <= 0:
                return
            try:
                await asyncio.wait_for(self.changed.wait(), min(wait, THROTTLE_TICK))
            except asyncio.TimeoutError:
                pass

    def account(self, media_conn, size):
        if self.applies(media_conn) and self.rate:
            now = asyncio.get_running_loop().time()
            media_conn.next_read = max(now, media_conn.next_read) + size / self.rate


async def drain_quietly(writer):
    try:
        await writer.drain()
    except ConnectionError:
        pass


async def pump(reader, writer, count):
    """Copies bytes until either side ends."""
    try:
        while True:
            data = await reader.read(STREAM_CHUNK)
            if not data:
                return
            writer.write(data)
            count(len(data))
            await writer.drain()
    except ConnectionError:
        pass


class RelayPort(asyncio.DatagramProtocol):
    """One of the relay's UDP ports: RTP on udp, RTCP on udp+1."""

    def __init__(self, server, port):
        self.server = server
        self.port = port
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        self.server.on_udp(self.port, data, addr)


async def bind_udp_pair(server, host):
    """Two transports on neighbouring UDP ports of the host (the relay's udp and udp+1)."""
    loop = asyncio.get_running_loop()
    for _ in range(UDP_BIND_ATTEMPTS):
        first, _ = await loop.create_datagram_endpoint(lambda: RelayPort(server, RTP),
                                                       local_addr=(host, 0))
        port = first.get_extra_info("sockname")[1]
        try:
            second, _ = await loop.create_datagram_endpoint(lambda: RelayPort(server, RTCP),
                                                            local_addr=(host, port + 1))
            return first, second
        except (OSError, OverflowError):
            first.close()
    raise SystemExit("no pair of neighbouring UDP ports is free")


def media_listening_socket(host):
    """A listener whose connections get a small receive buffer, so a slow reader congests its
    client within a few hundred KB."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, MEDIA_RCVBUF)
    sock.bind((host, 0))
    return sock


def is_loopback(host):
    """A loopback address, or localhost; no name is looked up."""
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def port_number(word):
    """The TCP port a word names, or None."""
    return int(word) if is_number(word) and 0 < int(word) <= PORT_LIMIT else None


def stun_trailer_at(datagram):
    """Whether the datagram is a STUN message followed by a 6-byte address trailer."""
    if len(datagram) < STUN_HEAD + TRAILER.size or datagram[0] & 0xC0:
        return False
    (length,) = struct.unpack_from("!H", datagram, 2)
    return len(datagram) == STUN_HEAD + length + TRAILER.size


def trailer_of(address):
    return TRAILER.pack(socket.inet_aton(address[0]), address[1])


class Connection:
    """One accepted connection: its streams and the framing both ways."""

    def __init__(self, reader, writer, number):
        self.reader = reader
        self.writer = writer
        self.number = number
        # Once logged in: the login user, the names that reach this connection (the login user
        # and each user it registered) and its own UDP socket towards a relayed SIP server.
        self.user = ""
        self.names = set()
        self.sip_socket = None
        # The LAN-check address and port its GET_CLIENT_CONFIG gave, or None.
        self.lan_check = None

    def tag(self):
        return "conn=%d" % self.number

    async def read_exactly(self, count):
        return await asyncio.wait_for(self.reader.readexactly(count), IDLE_SECONDS)

    async def read_byte_frame(self):
        marker, length = BYTE_HEAD.unpack(await self.read_exactly(BYTE_HEAD.size))
        if marker != BYTES_MARKER:
            raise ProtocolError("bad-frame-marker")
        if length > MAX_LOGIN_MESSAGE:
            raise ProtocolError("oversized-frame")
        return (await self.read_exactly(length)).decode("utf-8", "replace")

    async def send_byte_frame(self, text):
        payload = text.encode("utf-8")
        self.writer.write(BYTE_HEAD.pack(BYTES_MARKER, len(payload)) + payload)
        await self.writer.drain()

    async def send_oversized_head(self):
        # More filler than any sane login buffer holds, but far less than declared.
        self.writer.write(BYTE_HEAD.pack(BYTES_MARKER, OVERSIZED_LENGTH) + b"x" * 8192)
        await self.writer.drain()

    async def read_simple_frame(self):
        """The payload of the next simple frame, or None at a clean end of the stream."""
        try:
            head = await self.reader.readexactly(SIMPLE_HEAD.size)
        except asyncio.IncompleteReadError as e:
            if not e.partial:
                return None
            raise
        (length,) = SIMPLE_HEAD.unpack(head)
        return await self.reader.readexactly(length)

    async def send_simple_frame(self, payload):
        self.write_simple_frame(payload)
        await self.writer.drain()

    def write_simple_frame(self, payload):
        self.writer.write(SIMPLE_HEAD.pack(len(payload)) + payload)

    async def drain_until_closed(self, seconds):
        """Reads and drops input until the peer closes, so our own close cannot reset what we sent."""
        try:
            while await asyncio.wait_for(self.reader.read(4096), seconds):
                pass
        except (asyncio.TimeoutError, ConnectionError):
            pass


class TunnelServer:
    def __init__(self, settings, tls_context):
        self.settings = settings
        self.tls_context = tls_context
        self.seen_cnonces = set()
        self.next_connection = 1
        self.next_msg_no = 1
        # Logged-in connections of the login ports, by number.
        self.control_connections = {}
        self.legs = MediaLegs(settings.legs)
        # Answers kept back by hold: (type code, connection, answer arguments), oldest first.
        self.held = []
        # The leg of each external connection, by connection id.
        self.external_legs = {}
        self.media_port = 0
        self.udp_port = 0
        self.relay_ports = []
        # The leg of each learned UDP source, by (relay port index, address).
        self.udp_sources = {}
        self.strays = set()
        self.throttle = Throttle()
        self.sip = SipService(self.control_connections, self.deliver_sip, emit)
        self.builders = {
            GET_CLIENT_CONFIG: self.config_answer,
            KEEP_ALIVE_REQUEST: lambda fields, payload: payload,
            SIP_REQUEST: self.sip_answer,
            MSG_TYPES["REGISTER_USER"]: self.register_answer,
            MSG_TYPES["UNREGISTER_USER"]: self.unregister_answer,
            MSG_TYPES["CONNECT_USERS"]: self.connect_answer,
            MSG_TYPES["DISCONNECT_USERS"]: self.user_answer,
            MSG_TYPES["RESERVE_LEG"]: self.reserve_answer,
            MSG_TYPES["JOIN_LEG"]: self.user_answer,
            MSG_TYPES["RELEASE_LEG"]: self.release_answer,
            MSG_TYPES["REG_RES_LISTENER"]: self.listener_answer,
            MSG_TYPES["UNREG_RES_LISTENER"]: self.user_answer,
            EXTERNAL_CONN_REQUEST: self.external_answer,
        }

    async def serve(self, kind, reader, writer, session):
        emit("ACCEPT", kind)
        conn = Connection(reader, writer, self.next_connection)
        self.next_connection += 1
        try:
            if kind.endswith("tls") and not await self.start_tls(kind, writer):
                return
            await session(conn)
        except (asyncio.IncompleteReadError, asyncio.TimeoutError, ConnectionError, ssl.SSLError):
            pass
        finally:
            self.control_connections.pop(conn.number, None)
            self.sip.connection_closed(conn)
            self.close_sip_socket(conn)
            writer.close()
            try:
                await writer.wait_closed()
            except (ConnectionError, ssl.SSLError):
                pass
            emit("CLOSED", conn.tag())

    async def start_tls(self, kind, writer):
        try:
            await writer.start_tls(self.tls_context, ssl_handshake_timeout=10)
            return True
        except (ssl.SSLError, ConnectionError, asyncio.TimeoutError, OSError) as e:
            emit("TLS-FAILED", kind, getattr(e, "reason", None) or type(e).__name__)
            return False

    async def login(self, conn):
        mode = self.settings.mode
        if mode == "stall":
            await conn.drain_until_closed(IDLE_SECONDS)
            return
        client_id = self.client_id(await conn.read_byte_frame())
        if mode in ("malformed", "oversized"):
            if mode == "malformed":
                await conn.send_byte_frame("XX-what\r\n")
            else:
                await conn.send_oversized_head()
            await conn.drain_until_closed(IDLE_SECONDS)
            return
        nonce = secrets.token_hex(16)
        await conn.send_byte_frame(
            "\r\n".join(("c1", self.settings.realm, "-", "-", QOP, nonce)) + "\r\n")
        if mode == "close-after-challenge":
            return
        user = self.check_response(await conn.read_byte_frame(), nonce, client_id)
        if mode == "reject":
            raise ProtocolError("rejected-by-knob")
        await conn.send_byte_frame("VD-im-99")
        if await conn.read_byte_frame() != PROTOCOL_VERSION_REQUEST:
            raise ProtocolError("bad-protocol-version")
        await conn.send_byte_frame("VD-pn-99")
        emit("LOGIN-OK", user, client_id, conn.tag())
        conn.user = user
        conn.names.add(user)
        if self.settings.control:
            self.open_sip_socket(conn)
        self.control_connections[conn.number] = conn
        await self.carry_frames(conn)

    @staticmethod
    def client_id(message):
        lines = message.split("\r\n")
        if len(lines) != 3 or lines[0] != "VD-im2" or not lines[1] or lines[2]:
            raise ProtocolError("bad-initial-message")
        return lines[1]

    def check_response(self, message, nonce, client_id):
        """The user name of a correct "r1" message; raises ProtocolError otherwise."""
        lines = message.split("\r\n")
        if len(lines) != 10 or lines[0] != "r1" or lines[9]:
            raise ProtocolError("bad-response-message")
        cnonce, their_nonce, nc, response, user, url, their_client_id, qop = lines[1:9]
        if their_nonce != nonce:
            raise ProtocolError("wrong-nonce")
        if url != self.settings.url or qop != QOP or their_client_id != client_id:
            raise ProtocolError("wrong-login-fields")
        if not nc:
            raise ProtocolError("missing-nc")
        # Each login brings a fresh client nonce of 8 lower-case hex digits.
        if not CNONCE.fullmatch(cnonce):
            raise ProtocolError("bad-cnonce")
        if cnonce in self.seen_cnonces:
            raise ProtocolError("reused-cnonce")
        self.seen_cnonces.add(cnonce)
        if user not in self.settings.hashes:
            raise ProtocolError("unknown-user")
        want = expected_response(self.settings.hashes[user], nonce, nc, cnonce, self.settings.method,
                                 self.settings.url)
        if response != want:
            raise ProtocolError("wrong-response")
        return user

    @staticmethod
    async def reject(conn, reason):
        emit("LOGIN-REJECT", reason)
        await conn.send_byte_frame("Rejected: " + str(reason))
        await conn.drain_until_closed(5)

    async def login_or_reject(self, conn):
        try:
            await self.login(conn)
        except ProtocolError as e:
            await self.reject(conn, e)

    async def media(self, conn):
        leg_id, challenge = HELLO.unpack(await conn.read_exactly(HELLO.size))
        leg = self.legs.find(leg_id, challenge)
        if leg is None:
            emit("HELLO-REJECT", leg_id, challenge)
            return
        if len(leg.conns) >= leg.capacity():
            emit("MEDIA-FULL", leg_id, challenge)
            return
        emit("HELLO", leg_id, challenge)
        media_conn = leg.join(conn)
        emit("MEDIA-JOIN", leg_id, media_conn.index)
        try:
            if leg.kind == STREAM:
                await self.carry_stream(media_conn)
            else:
                await self.carry_media(media_conn)
        finally:
            leg.conns.remove(media_conn)
            emit("MEDIA-LEAVE", leg_id, media_conn.index)

    async def carry_media(self, media_conn):
        conn, leg = media_conn.conn, media_conn.leg
        while True:
            payload = await conn.read_simple_frame()
            if payload is None:
                return
            # Held here, after the read, so that a throttle set while the read was pending holds
            # this frame too instead of letting it through.
            await self.throttle.wait_turn(media_conn)
            media_conn.stats.received(payload[1:], len(payload) + SIMPLE_HEAD.size)
            self.throttle.account(media_conn, len(payload) + SIMPLE_HEAD.size)
            if leg.fixed:
                emit("FRAME", len(payload), payload.hex())
                if self.settings.echo:
                    media_conn.write_frame(payload)
                    await conn.writer.drain()
            else:
                await self.route_frame(media_conn, payload)

    async def route_frame(self, media_conn, payload):
        mode = self.settings.media_mode
        if mode == "echo":
            media_conn.write_frame(payload)
            await media_conn.conn.writer.drain()
        elif mode == "pair":
            if not payload:
                # No kind byte, so no datagram to forward.
                media_conn.stats.dropped += 1
                return
            kind = payload[0]
            port = RTCP if kind else RTP
            target = self.deliver(media_conn.leg, port, bytes(payload[:1]), payload[1:], media_conn.address)
            if target is None:
                media_conn.stats.dropped += 1
            elif target.leg.kind != UDP:
                await drain_quietly(target.conn.writer)

    def deliver(self, source, port, kind, datagram, sender):
        """Forwards a datagram to the source leg's partner: the media connection or relay port it
        went to, None when it had nowhere to go. A STUN trailer is set to the sender's address."""
        other = self.legs.partner(source)
        if other is None:
            return None
        if stun_trailer_at(datagram):
            datagram = datagram[:-TRAILER.size] + trailer_of(sender)
        if other.kind == UDP:
            address = other.sources[port]
            if address is None:
                return None
            self.relay_ports[port].sendto(datagram, address)
            other.stats[port].sent(len(datagram))
            return RelayTarget(other)
        target = other.next_conn()
        if target is None or target.conn.writer.is_closing():
            return None
        if target.conn.writer.transport.get_write_buffer_size() > MAX_PAIR_BACKLOG:
            # A partner that does not read loses datagrams here, as a congested relay would.
            return None
        if not kind:
            kind = bytes([RTCP_KIND if port == RTCP else 0])
        target.write_frame(kind + datagram)
        return target

    def on_udp(self, port, data, addr):
        leg = self.udp_sources.get((port, addr))
        if leg is None:
            leg = self.legs.waiting_udp(port)
            if leg is None:
                if (port, addr) not in self.strays:
                    self.strays.add((port, addr))
                    emit("UDP-STRAY", PORT_NAMES[port], "%s:%d" % addr)
                return
            leg.sources[port] = addr
            self.udp_sources[(port, addr)] = leg
            emit("UDP-BOUND", leg.id, PORT_NAMES[port], "%s:%d" % addr)
        stats = leg.stats[port]
        stats.received(data, len(data))
        mode = self.settings.media_mode
        if mode == "echo":
            self.relay_ports[port].sendto(data, addr)
            stats.sent(len(data))
        elif mode == "pair" and self.deliver(leg, port, b"", data, addr) is None:
            stats.dropped += 1

    async def carry_stream(self, media_conn):
        """Pipes the leg's bytes to and from the host the "create" request named, or to its partner."""
        leg = media_conn.leg
        if leg.target is None:
            await self.carry_paired_stream(media_conn)
            return
        host, port = leg.target
        if not is_loopback(host):
            emit("STREAM-FAILED", leg.id, "not-loopback")
            return
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), STREAM_CONNECT_SECONDS)
        except (OSError, asyncio.TimeoutError) as e:
            emit("STREAM-FAILED", leg.id, type(e).__name__)
            return
        if leg.released:
            writer.close()
            emit("STREAM-FAILED", leg.id, "released")
            return
        emit("STREAM-UP", leg.id, host, port)
        leg.remote_writer = writer
        stats = media_conn.stats
        pumps = [asyncio.ensure_future(pump(media_conn.conn.reader, writer, stats.received_bytes)),
                 asyncio.ensure_future(pump(reader, media_conn.conn.writer, stats.sent))]
        try:
            await asyncio.wait(pumps, return_when=asyncio.FIRST_COMPLETED)
        finally:
            for task in pumps:
                task.cancel()
            writer.close()
            leg.remote_writer = None
            emit("STREAM-DOWN", leg.id)

    async def carry_paired_stream(self, media_conn):
        """Copies what this connection reads to the partner leg's connection, once there is one."""
        leg = media_conn.leg
        while True:
            other = self.legs.stream_partner(leg)
            if other is not None and other.conns:
                break
            if leg.released or media_conn.conn.writer.is_closing():
                return
            await asyncio.sleep(THROTTLE_TICK)
        target = other.conns[0]
        emit("STREAM-PAIRED", leg.id, other.id)
        try:
            while True:
                data = await media_conn.conn.reader.read(STREAM_CHUNK)
                if not data:
                    return
                await self.throttle.wait_turn(media_conn)
                media_conn.stats.received_bytes(len(data))
                self.throttle.account(media_conn, len(data))
                target.conn.writer.write(data)
                target.stats.sent(len(data))
                await target.conn.writer.drain()
        except ConnectionError:
            pass
        finally:
            target.conn.writer.close()
            emit("STREAM-DOWN", leg.id)

    def release_leg(self, leg_id):
        """Releases a leg; a stream leg's connections close with it."""
        leg = self.legs.release(leg_id)
        if leg is None:
            return
        for port, address in enumerate(leg.sources):
            if address is not None:
                self.udp_sources.pop((port, address), None)
        if leg.kind == STREAM:
            # Read on to the client's end, which closes both sides; a client that does not end
            # is cut off after the linger.
            loop = asyncio.get_running_loop()
            for media_conn in leg.conns:
                loop.call_later(RELEASE_LINGER_SECONDS, media_conn.conn.writer.close)
            if leg.remote_writer is not None:
                loop.call_later(RELEASE_LINGER_SECONDS, leg.remote_writer.close)

    async def carry_frames(self, conn):
        """A logged-in connection: control frames with control on, else frames printed and echoed."""
        while True:
            payload = await conn.read_simple_frame()
            if payload is None:
                return
            if not self.settings.control:
                await self.on_frame(conn, payload)
            elif not self.on_control_frame(conn, payload):
                return
            elif self.sip.pace and len(payload) >= CONTROL_HEAD.size and \
                    CONTROL_HEAD.unpack_from(payload)[0] == SIP_REQUEST:
                # A slow service: the connection is not read meanwhile, so its stream backs up.
                await asyncio.sleep(1.0 / self.sip.pace)

    async def on_frame(self, conn, payload):
        emit("FRAME", len(payload), payload.hex())
        if self.settings.echo:
            await conn.send_simple_frame(payload)

    def on_control_frame(self, conn, frame):
        """Records and answers one control frame; False when it cannot be decoded."""
        if len(frame) < CONTROL_HEAD.size:
            emit("MALFORMED", "short-frame", hex_or_dash(frame), conn.tag())
            return False
        code, msg_no, status = CONTROL_HEAD.unpack_from(frame)
        payload = frame[CONTROL_HEAD.size:]
        emit("CFRAME", code, msg_no, status, hex_or_dash(payload), conn.tag())
        if code in (MSG_TYPES["REGISTER_USER"], MSG_TYPES["UNREGISTER_USER"]):
            self.track_names(conn, code, field(fields_of(payload), 0))
        elif code == GET_CLIENT_CONFIG:
            fields = fields_of(payload)
            conn.lan_check = (field(fields, LAN_ADDRESS_FIELD), field(fields, LAN_PORT_FIELD))
        self.answer(conn, code, msg_no, payload)
        return True

    def answer(self, conn, code, msg_no, payload):
        settings = self.settings
        if code not in ANSWERS or code in settings.withheld:
            return
        if code == SIP_REQUEST and self.sip.mode != "echo":
            # User, call id, then the SIP text: the rest, ";;" included.
            parts = payload.split(FIELD_SEPARATOR, 2) + [b"", b""]
            self.sip.on_text(conn, parts[2].decode("utf-8", "replace"))
            return
        fields = fields_of(payload)
        routed = field(fields, 0) if code in ROUTED_REQUESTS else ""
        if code in settings.failures:
            status, body = 0, join_fields(routed, settings.failures[code])
        else:
            try:
                status, body = 1, self.builders[code](fields, payload)
            except Refused as e:
                status, body = 0, join_fields(routed, e)
        if body is None:
            return
        delay = settings.delays.get(code, 0)
        if code in settings.held:
            self.held.append((code, conn, (ANSWERS[code], msg_no, status, body)))
            emit("HELD", ANSWERS[code], msg_no, conn.tag())
        elif delay:
            asyncio.get_running_loop().call_later(
                delay / 1000.0, self.send_control, conn, ANSWERS[code], msg_no, status, body)
        else:
            self.send_control(conn, ANSWERS[code], msg_no, status, body)

    # Answer bodies, each from the request's text fields and raw payload; None: no answer.
    def config_answer(self, fields, payload):
        return join_fields(*self.settings.config)

    @staticmethod
    def sip_answer(fields, payload):
        # User, call id, then the SIP text: the rest, ";;" included.
        parts = payload.split(FIELD_SEPARATOR, 2) + [b"", b""]
        return parts[0] + FIELD_SEPARATOR + FIELD_SEPARATOR + parts[2]

    @staticmethod
    def user_answer(fields, payload):
        return join_fields(field(fields, 0))

    def register_answer(self, fields, payload):
        emit("REGISTERED", field(fields, 0) or "-")
        return self.user_answer(fields, payload)

    def unregister_answer(self, fields, payload):
        emit("UNREGISTERED", field(fields, 0) or "-")
        return self.user_answer(fields, payload)

    def connect_answer(self, fields, payload):
        answer = self.settings.connect_answer or self.peer_lan_check(field(fields, 1))
        return join_fields(field(fields, 0), *answer)

    def peer_lan_check(self, remote_user):
        """The remote user's engine's LAN-check address, port and force relay false, as the
        service answers CONNECT_USERS; the default fields when no connection gave them."""
        for conn in self.named(remote_user):
            if conn.lan_check is not None:
                return [*conn.lan_check, "false"]
        return DEFAULT_CONNECT_ANSWER

    def reserve_answer(self, fields, payload):
        kind = {UP_DOWN_UDP_UDP: UDP, GUAR_INT_TCP: STREAM}.get(field(fields, 2), DATAGRAM)
        leg = self.legs.reserve(kind, field(fields, 6), field(fields, 3))
        if leg is None:
            raise Refused(NO_LEG_FREE)
        return join_fields(field(fields, 0), self.settings.me_host, self.media_port, self.udp_port, leg.id,
                           leg.challenge, self.settings.host)

    def release_answer(self, fields, payload):
        leg = field(fields, 2)
        if is_number(leg):
            self.release_leg(int(leg))
        return self.user_answer(fields, payload)

    def listener_answer(self, fields, payload):
        return join_fields(field(fields, 0), "", field(fields, 1), field(fields, 2), self.settings.host)

    def external_answer(self, fields, payload):
        conn_id, action = field(fields, 0), field(fields, 1)
        # A second "create" for the same id replaces the first, so its leg goes too.
        leg = self.external_legs.pop(conn_id, None)
        if leg is not None:
            self.release_leg(leg)
        if action != "create":
            return None
        answer, text = self.settings.external
        if answer == "connDown":
            return join_fields(conn_id, "connDown", text)
        port = port_number(field(fields, 3))
        if port is None:
            return join_fields(conn_id, "connDown", BAD_PORT)
        leg = self.legs.reserve(STREAM, target=(field(fields, 2), port))
        if leg is None:
            return join_fields(conn_id, "connDown", NO_LEG_FREE)
        self.external_legs[conn_id] = leg.id
        return join_fields(conn_id, "connUp", self.settings.me_host, self.settings.host, self.media_port, leg.id,
                           leg.challenge)

    @staticmethod
    def send_control(conn, code, msg_no, status, body):
        if conn.writer.is_closing():
            return
        frame = CONTROL_HEAD.pack(code, msg_no, status) + body
        if len(frame) > MAX_SIMPLE_PAYLOAD:
            emit("SEND-REFUSED", "too-long", code, msg_no, conn.tag())
            return
        conn.write_simple_frame(frame)
        emit("SENT", code, msg_no, status, hex_or_dash(body), conn.tag())

    @staticmethod
    def track_names(conn, code, user):
        """A user registered on a connection reaches it by name; one unregistered no longer does."""
        if code == MSG_TYPES["REGISTER_USER"] and user:
            conn.names.add(user)
        elif code == MSG_TYPES["UNREGISTER_USER"] and user != conn.user:
            conn.names.discard(user)

    def deliver_sip(self, conn, user, text):
        self.send_control(conn, MSG_TYPES["SIP_RESPONSE"], self.take_msg_no(), 1, join_fields(user, "", text))

    def open_sip_socket(self, conn):
        """The user's own UDP socket towards a relayed SIP server; what it receives goes to the user."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((self.settings.host, 0))
        sock.setblocking(False)
        conn.sip_socket = sock
        asyncio.get_running_loop().add_reader(sock.fileno(), self.read_sip_socket, conn)
        emit("SIP-SOCKET", conn.user, "%s:%d" % sock.getsockname(), conn.tag())

    def read_sip_socket(self, conn):
        try:
            data = conn.sip_socket.recv(65536)
        except OSError:
            return
        if self.sip.mode == "relay":
            self.sip.relay_in(conn, data)

    @staticmethod
    def close_sip_socket(conn):
        if conn.sip_socket is not None:
            asyncio.get_running_loop().remove_reader(conn.sip_socket.fileno())
            conn.sip_socket.close()
            conn.sip_socket = None

    def take_msg_no(self):
        msg_no = self.next_msg_no
        self.next_msg_no = msg_no % SERVER_MSG_NO_LIMIT + 1
        return msg_no

    def command(self, line):
        """Applies one stdin command; answers whether it was understood."""
        words = line.split()
        if words == ["drop"]:
            for conn in list(self.control_connections.values()):
                conn.writer.close()
        elif words[0] == "send" and len(words) in (2, 3) and msg_type(words[1]) is not None:
            return self.send_hex(self.control_connections.values(), words[1:])
        elif words[0] == "send-to" and len(words) in (3, 4) and msg_type(words[2]) is not None:
            return self.send_hex(self.named(words[1]), words[2:])
        elif words[0] == "sip" and len(words) >= 2:
            return self.sip.command(words)
        elif words[0] == "sip-echo" and len(words) == 2 and words[1] in ON_OFF:
            if words[1] == "on" or self.sip.mode == "echo":
                self.sip.mode = "echo" if words[1] == "on" else "off"
        elif words[0] == "leg-reserved" and len(words) == 5:
            self.send_to_user(words[1], LEG_RESERVED, join_fields(*words[1:]))
        elif words[0] == "hold" and len(words) == 3 and msg_type(words[1]) in ANSWERS and words[2] in ON_OFF:
            self.hold(msg_type(words[1]), words[2] == "on")
        elif words[0] == "media-throttle":
            return self.throttle_command(words)
        elif words == ["media-stats"]:
            for leg in self.legs.all_legs():
                for line in leg.stat_lines():
                    emit(*line)
        elif words[0] == "reserve" and len(words) == 4 and words[1] in (DATAGRAM, UDP):
            return self.legs.reserve(words[1], words[2], words[3]) is not None
        elif words[0] == "reserve" and len(words) == 4 and words[1] == STREAM and port_number(words[3]):
            return self.legs.reserve(STREAM, target=(words[2], port_number(words[3]))) is not None
        elif words[0] == "release" and len(words) == 2 and is_number(words[1]):
            self.release_leg(int(words[1]))
        elif words[0] == "clientmsg" and len(words) >= 4:
            fields = line.split(None, 4)[1:] + [""]
            self.send_to_user(fields[0], CLIENT_MSG, FIELD_SEPARATOR.join(
                ("" if f == "-" else f).encode("utf-8") for f in fields[:4]))
        else:
            return self.settings.command(line)
        return True

    def hold(self, code, on):
        """Keeps answers of that request type back, or sends those kept and answers again."""
        if on:
            self.settings.held.add(code)
            return
        self.settings.held.discard(code)
        for entry in [entry for entry in self.held if entry[0] == code]:
            self.held.remove(entry)
            _, conn, answer = entry
            self.send_control(conn, *answer)

    def throttle_command(self, words):
        if words == ["media-throttle", "off"]:
            self.throttle.set(None)
        elif len(words) == 3 and words[1] == "first" and is_number(words[2]):
            self.throttle.set(int(words[2]))
        else:
            return False
        return True

    def send_hex(self, conns, words):
        """"send" and "send-to": a frame of that type and hex payload to each connection given."""
        try:
            body = bytes.fromhex(words[1]) if len(words) == 2 else b""
        except ValueError:
            return False
        self.send_to(conns, msg_type(words[0]), body)
        return True

    def named(self, user):
        """The logged-in connections that user reaches: its login, or a user it registered."""
        return [conn for conn in self.control_connections.values() if user in conn.names]

    def send_to_user(self, user, code, body):
        """To the connections of that user; to every one when none is known by that name."""
        self.send_to(self.named(user) or self.control_connections.values(), code, body)

    def send_to(self, conns, code, body):
        for conn in list(conns):
            self.send_control(conn, code, self.take_msg_no(), 1, body)


def tls_context(args):
    if not args.cert or not args.key:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    return context


async def main(args):
    settings = Settings(args)
    context = tls_context(args)
    server = TunnelServer(settings, context)
    done = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, done.set)
    loop.call_later(args.lifetime, done.set)

    listeners = {}
    kinds = [("tcp", server.login_or_reject), ("media", server.media)]
    if context:
        kinds += [("tls", server.login_or_reject), ("mediatls", server.media)]
    for kind, session in kinds:
        def accept(reader, writer, kind=kind, session=session):
            return server.serve(kind, reader, writer, session)
        if session == server.media:
            listeners[kind] = await asyncio.start_server(accept, sock=media_listening_socket(args.host),
                                                         limit=MEDIA_READ_LIMIT)
        else:
            listeners[kind] = await asyncio.start_server(accept, args.host, 0)
    ports = {kind: s.sockets[0].getsockname()[1] for kind, s in listeners.items()}
    udp = await bind_udp_pair(server, args.host)
    server.relay_ports = list(udp)
    ports["udp"] = udp[0].get_extra_info("sockname")[1]
    server.media_port, server.udp_port = ports["media"], ports["udp"]
    emit("READY", *("%s=%d" % (k, ports.get(k, 0)) for k in ("tcp", "tls", "media", "mediatls", "udp")))

    commands = asyncio.ensure_future(read_commands(server.command, done))
    await done.wait()
    commands.cancel()
    for s in listeners.values():
        s.close()
    for transport in udp:
        transport.close()


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--realm", required=True)
    p.add_argument("--method", required=True)
    p.add_argument("--url", required=True)
    p.add_argument("--user", action="append", default=[], help="name:password, repeatable")
    p.add_argument("--leg", action="append", default=[], help="ID:CHALLENGE, repeatable")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--misbehave", choices=MODES, default="none")
    p.add_argument("--echo", action="store_true")
    p.add_argument("--control", action="store_true", help="decode and answer control frames")
    p.add_argument("--lifetime", type=float, default=300)
    p.add_argument("--host", default="127.0.0.1",
                   help="the address of every listener, of the UDP relays and of the media host handed out")
    return p.parse_args()


if __name__ == "__main__":
    asyncio.run(main(parse_args()))
