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

Knobs (arguments, and the same words as lines on stdin): "misbehave MODE" with MODE one of
none, reject (refuse every login), close-after-challenge, stall (accept and never answer),
malformed (answer the first login message with unknown text in a byte frame), oversized
(answer it with a byte-frame head declaring 1,000,000 bytes); "echo on|off" (send every simple
frame back). A command is confirmed with the line "COMMAND <the command>".

Output, one line each: "READY tcp=P tls=Q media=M mediatls=N" (0 for a TLS port without a
certificate), then events: ACCEPT kind, TLS-FAILED kind reason, LOGIN-OK user clientId,
LOGIN-REJECT reason, HELLO legId challenge, HELLO-REJECT legId challenge, FRAME n hex, CLOSED.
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


class ProtocolError(Exception):
    """The peer broke the protocol; the text is the reason reported."""


def emit(*words):
    print(" ".join(str(w) for w in words), flush=True)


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

    def command(self, line):
        """Applies one stdin command; answers whether it was understood."""
        words = line.split()
        if len(words) == 2 and words[0] == "misbehave" and words[1] in MODES:
            self.mode = words[1]
        elif len(words) == 2 and words[0] == "echo" and words[1] in ("on", "off"):
            self.echo = words[1] == "on"
        else:
            return False
        return True


class Connection:
    """One accepted connection: its streams and the framing both ways."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer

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
        self.writer.write(SIMPLE_HEAD.pack(len(payload)) + payload)
        await self.writer.drain()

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

    async def serve(self, kind, reader, writer, session):
        emit("ACCEPT", kind)
        conn = Connection(reader, writer)
        try:
            if kind.endswith("tls") and not await self.start_tls(kind, writer):
                return
            await session(conn)
        except (asyncio.IncompleteReadError, asyncio.TimeoutError, ConnectionError, ssl.SSLError):
            pass
        finally:
            writer.close()
            try:
                await writer.wait_closed()
            except (ConnectionError, ssl.SSLError):
                pass
            emit("CLOSED")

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
        emit("LOGIN-OK", user, client_id)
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
        leg, challenge = HELLO.unpack(await conn.read_exactly(HELLO.size))
        if (leg, challenge) not in self.settings.legs:
            emit("HELLO-REJECT", leg, challenge)
            return
        emit("HELLO", leg, challenge)
        await self.carry_frames(conn)

    async def carry_frames(self, conn):
        while True:
            payload = await conn.read_simple_frame()
            if payload is None:
                return
            await self.on_frame(conn, payload)

    async def on_frame(self, conn, payload):
        emit("FRAME", len(payload), payload.hex())
        if self.settings.echo:
            await conn.send_simple_frame(payload)


async def read_commands(settings, done):
    reader = asyncio.StreamReader()
    loop = asyncio.get_running_loop()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        text = line.decode("utf-8", "replace").strip()
        if text:
            emit("COMMAND" if settings.command(text) else "COMMAND-UNKNOWN", text)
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

    commands = asyncio.ensure_future(read_commands(settings, done))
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
    p.add_argument("--lifetime", type=float, default=300)
    return p.parse_args()


if __name__ == "__main__":
    asyncio.run(main(parse_args()))
