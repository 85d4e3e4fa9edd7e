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
big-endian; an unknown pair closes the connection. Simple frames follow.

With control on, a logged-in connection carries control frames, one per simple frame: type
code (2 bytes), message number (2 bytes), status byte (0 failed, else OK), payload of text fields
joined by ";;". The server answers GET_CLIENT_CONFIG (10) with GET_CLIENT_CONFIG_RESP (11): the
request's number, status 1 and 13 fields (0 server list joined by "}]", 1 SIP address, 2 latest
version, 3 download URL, 4 and 5 empty, 6 multi audio, 7 multi video, 8 measure interval,
9 messages on the same channel, 10 connections, 11 sensitivity, 12 server version id); it answers
KEEP_ALIVE_REQUEST (64) with KEEP_ALIVE_RESPONSE (65), the same number and payload; with
sip-echo on it answers SIP_REQUEST (62: user, call id, SIP text) with SIP_RESPONSE (63): the
request's number and the fields user, empty, the same SIP text. Other frames get no answer.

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
  fail TYPE TEXT           answer them with status 0 and the fields "" and TEXT ("off" undoes it)
  sip-echo on|off          answer SIP_REQUEST as above
  send TYPE [HEX]          a frame from the server to every logged-in control connection:
                           status 1, the next server message number, the payload in hex
  clientmsg USER METHOD ARG [TEXT]
                           a CLIENT_MSG with those four fields ("-" stands for an empty one)
  drop                     closes every logged-in control connection now
A command is confirmed with the line "COMMAND <the command>" ("COMMAND-UNKNOWN" otherwise).

Output, one line each: "READY tcp=P tls=Q media=M mediatls=N" (0 for a TLS port without a
certificate), then events: ACCEPT kind, TLS-FAILED kind reason, LOGIN-OK user clientId conn=C,
LOGIN-REJECT reason, HELLO legId challenge, HELLO-REJECT legId challenge, FRAME n hex,
CLOSED conn=C. Connections are numbered from 1 in the order accepted. With control on:
"CFRAME type msgNo status hex conn=C" for each control frame received, "SENT type msgNo status hex
conn=C" for each one sent (numbers decimal, hex "-" for an empty payload),
"SEND-REFUSED too-long type msgNo conn=C" for an answer too long for a simple frame, and
"MALFORMED short-frame hex conn=C" for a frame too short to decode, after which that connection
closes.
It ends when stdin closes, on SIGTERM, or after --lifetime seconds.
"""

import argparse
import asyncio
import hashlib
import re
import secrets
import signal
import ssl
import struct
import sys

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
# The requests this server answers, and the type of each answer.
ANSWERS = {
    GET_CLIENT_CONFIG: MSG_TYPES["GET_CLIENT_CONFIG_RESP"],
    KEEP_ALIVE_REQUEST: MSG_TYPES["KEEP_ALIVE_RESPONSE"],
    SIP_REQUEST: MSG_TYPES["SIP_RESPONSE"],
}
CONFIG_NAMES = {
    "servers": 0, "sip": 1, "version": 2, "url": 3, "audio": 6, "video": 7, "interval": 8,
    "same-channel": 9, "connections": 10, "sensitivity": 11, "server-version": 12,
}
DEFAULT_CONFIG = ["", "", "", "", "", "", "false", "false", "0", "0", "0", "0", ""]
SERVER_MSG_NO_LIMIT = 65535


class ProtocolError(Exception):
    """The peer broke the protocol; the text is the reason reported."""


def is_number(word):
    """Plain ASCII digits: str.isdigit() also takes digits int() refuses."""
    return word.isascii() and word.isdigit()

def emit(*words):
    print(" ".join(str(w) for w in words), flush=True)


def hex_or_dash(data):
    return data.hex() if data else "-"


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
        self.sip_echo = False
        self.config = list(DEFAULT_CONFIG)
        self.withheld = set()
        self.delays = {}
        self.failures = {}

    def command(self, line):
        """Applies one stdin command; answers whether it was understood."""
        words = line.split()
        if len(words) == 2 and words[0] == "misbehave" and words[1] in MODES:
            self.mode = words[1]
        elif len(words) == 2 and words[0] in ("echo", "control", "sip-echo") and words[1] in ON_OFF:
            setattr(self, words[0].replace("-", "_"), words[1] == "on")
        elif words[0] == "config":
            return self.set_config(line)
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


class Connection:
    """One accepted connection: its streams and the framing both ways."""

    def __init__(self, reader, writer, number):
        self.reader = reader
        self.writer = writer
        self.number = number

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
        self.control_connections[conn.number] = conn
        await self.carry_frames(conn, control=True)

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
        leg, challenge = HELLO.unpack(await conn.read_exactly(HELLO.size))
        if (leg, challenge) not in self.settings.legs:
            emit("HELLO-REJECT", leg, challenge)
            return
        emit("HELLO", leg, challenge)
        await self.carry_frames(conn)

    async def carry_frames(self, conn, control=False):
        while True:
            payload = await conn.read_simple_frame()
            if payload is None:
                return
            if not control or not self.settings.control:
                await self.on_frame(conn, payload)
            elif not self.on_control_frame(conn, payload):
                return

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
        self.answer(conn, code, msg_no, payload)
        return True

    def answer(self, conn, code, msg_no, payload):
        settings = self.settings
        if code not in ANSWERS or code in settings.withheld or (code == SIP_REQUEST and not settings.sip_echo):
            return
        if code in settings.failures:
            status, body = 0, FIELD_SEPARATOR + settings.failures[code].encode("utf-8")
        else:
            status, body = 1, self.answer_payload(code, payload)
        delay = settings.delays.get(code, 0)
        if delay:
            asyncio.get_running_loop().call_later(
                delay / 1000.0, self.send_control, conn, ANSWERS[code], msg_no, status, body)
        else:
            self.send_control(conn, ANSWERS[code], msg_no, status, body)

    def answer_payload(self, code, payload):
        if code == GET_CLIENT_CONFIG:
            return FIELD_SEPARATOR.join(field.encode("utf-8") for field in self.settings.config)
        if code == SIP_REQUEST:
            # User, call id, then the SIP text: the rest, ";;" included.
            fields = payload.split(FIELD_SEPARATOR, 2) + [b"", b""]
            return fields[0] + FIELD_SEPARATOR + FIELD_SEPARATOR + fields[2]
        return payload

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
            try:
                body = bytes.fromhex(words[2]) if len(words) == 3 else b""
            except ValueError:
                return False
            self.send_to_all(msg_type(words[1]), body)
        elif words[0] == "clientmsg" and len(words) >= 4:
            fields = line.split(None, 4)[1:] + [""]
            self.send_to_all(CLIENT_MSG, FIELD_SEPARATOR.join(
                ("" if f == "-" else f).encode("utf-8") for f in fields[:4]))
        else:
            return self.settings.command(line)
        return True

    def send_to_all(self, code, body):
        for conn in list(self.control_connections.values()):
            self.send_control(conn, code, self.take_msg_no(), 1, body)


async def read_commands(server, done):
    reader = asyncio.StreamReader()
    loop = asyncio.get_running_loop()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        text = line.decode("utf-8", "replace").strip()
        if text:
            try:
                known = server.command(text)
            except Exception:  # no command line may end the reader
                known = False
            emit("COMMAND" if known else "COMMAND-UNKNOWN", text)
    done.set()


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
        listeners[kind] = await asyncio.start_server(accept, "127.0.0.1", 0)
    ports = {kind: s.sockets[0].getsockname()[1] for kind, s in listeners.items()}
    emit("READY", *("%s=%d" % (k, ports.get(k, 0)) for k in ("tcp", "tls", "media", "mediatls")))

    commands = asyncio.ensure_future(read_commands(server, done))
    await done.wait()
    commands.cancel()
    for s in listeners.values():
        s.close()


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
    return p.parse_args()


if __name__ == "__main__":
    asyncio.run(main(parse_args()))
