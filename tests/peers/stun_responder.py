#!/usr/bin/env python3
"""A scripted classic STUN server (RFC 3489 Binding tests) for the discovery tests.

It answers from three sockets: the primary address and port, the alternate address and port
(named in CHANGED-ADDRESS), and the primary address with the alternate port (for answers that
change the port only). Which test a request is follows from where it arrived and its
CHANGE-REQUEST flags:

  test1         primary socket, no change flags
  test2         primary socket, change address and port
  test3         primary socket, change port only
  test1changed  alternate socket, no change flags

Knobs drop tests, replace the mapped address a test reports, leave CHANGED-ADDRESS out, send
the address only XOR-ed, send a stray answer (wrong transaction id) or a datagram that is no
STUN message before each answer (also before one that is dropped), answer only requests that
carry a given USERNAME, only the first N requests, or only retransmissions.

On start it prints "ready <primary ip>:<port> <alternate ip>:<port>"; then one line per request:
"request <monotonic seconds> <test> <transaction id hex> <user name or -> answered|dropped". It ends by itself
after --lifetime seconds. The time is when the kernel took the datagram in, so that a responder
scheduled late on a busy machine does not move it.
"""

import argparse
import select
import socket
import struct
import sys
import time

BINDING_REQUEST = 0x0001
BINDING_RESPONSE = 0x0101
MAPPED_ADDRESS = 0x0001
CHANGE_REQUEST = 0x0003
SOURCE_ADDRESS = 0x0004
CHANGED_ADDRESS = 0x0005
USERNAME = 0x0006
XOR_MAPPED_ADDRESS = 0x0020
MAGIC_COOKIE = 0x2112A442
CHANGE_IP = 0x04
CHANGE_PORT = 0x02
TESTS = ("test1", "test2", "test3", "test1changed")


def parse_request(data):
    """(transaction id, change flags, user name) of a Binding Request, or None."""
    if len(data) < 20:
        return None
    msg_type, length = struct.unpack("!HH", data[:4])
    if msg_type != BINDING_REQUEST or 20 + length > len(data):
        return None
    tid = data[4:20]
    flags = 0
    user = None
    pos = 20
    end = 20 + length
    while pos + 4 <= end:
        attr_type, attr_len = struct.unpack("!HH", data[pos:pos + 4])
        value = data[pos + 4:pos + 4 + attr_len]
        if attr_type == CHANGE_REQUEST and attr_len == 4:
            flags = struct.unpack("!I", value)[0]
        elif attr_type == USERNAME:
            user = value.decode("latin-1")
        pos += 4 + attr_len + (-attr_len % 4)
    return tid, flags, user


def address_value(ip, port, xor=False):
    raw = struct.unpack("!I", socket.inet_aton(ip))[0]
    if xor:
        port ^= MAGIC_COOKIE >> 16
        raw ^= MAGIC_COOKIE
    return struct.pack("!BBHI", 0, 1, port, raw)


def attribute(attr_type, value):
    return struct.pack("!HH", attr_type, len(value)) + value


def binding_response(tid, mapped, source, changed, xor_only):
    attrs = b""
    if not xor_only:
        attrs += attribute(MAPPED_ADDRESS, address_value(*mapped))
    attrs += attribute(SOURCE_ADDRESS, address_value(*source))
    if changed is not None:
        attrs += attribute(CHANGED_ADDRESS, address_value(*changed))
    if xor_only:
        attrs += attribute(XOR_MAPPED_ADDRESS, address_value(*mapped, xor=True))
    return struct.pack("!HH", BINDING_RESPONSE, len(attrs)) + tid + attrs


def host_port(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


# Linux's SO_TIMESTAMPNS, which older Python builds do not name.
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def receive(sock):
    """A datagram, its source and the monotonic time the kernel received it."""
    data, ancillary, _, source = sock.recvmsg(2048, socket.CMSG_SPACE(16))
    now_mono, now_real = time.monotonic(), time.time()
    for level, kind, value in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
            seconds, nanoseconds = struct.unpack("qq", value[:16])
            return data, source, now_mono - (now_real - (seconds + nanoseconds / 1e9))
    return data, source, now_mono


def bind_sockets(primary, alternate, port, alt_port):
    """The primary, alternate and port-change sockets; ports 0 are picked, retried on clashes."""
    for _ in range(50):
        socks = []
        try:
            main = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            socks.append(main)
            main.bind((primary, port))
            chosen = main.getsockname()[1]
            alt = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            socks.append(alt)
            alt.bind((alternate, alt_port))
            alt_chosen = alt.getsockname()[1]
            other_port = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            socks.append(other_port)
            other_port.bind((primary, alt_chosen))
            for listening in (main, alt):
                listening.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
            return main, alt, other_port
        except OSError:
            for s in socks:
                s.close()
            if port and alt_port:
                raise
    raise OSError("no free pair of ports")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--primary", default="127.0.0.1")
    parser.add_argument("--alternate", default="127.0.0.2")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--alt-port", type=int, default=0)
    parser.add_argument("--drop", action="append", default=[], choices=TESTS + ("all",))
    parser.add_argument("--mapped", action="append", default=[],
                        help="TEST=HOST:PORT: the mapped address that test reports")
    parser.add_argument("--no-changed-address", action="store_true")
    parser.add_argument("--xor-only", action="store_true")
    parser.add_argument("--stray-first", action="store_true")
    parser.add_argument("--garbage-first", action="store_true")
    parser.add_argument("--require-user")
    parser.add_argument("--answer-limit", type=int, help="answer only this many requests")
    parser.add_argument("--skip-first", action="store_true", help="leave each transaction's first request unanswered")
    parser.add_argument("--lifetime", type=float, default=60.0)
    args = parser.parse_args()

    mapped_override = {}
    for item in args.mapped:
        test, address = item.split("=", 1)
        mapped_override[test] = host_port(address)
    dropped = set(TESTS) if "all" in args.drop else set(args.drop)

    main_sock, alt_sock, port_sock = bind_sockets(args.primary, args.alternate, args.port, args.alt_port)
    primary = main_sock.getsockname()
    alternate = alt_sock.getsockname()
    print("ready %s:%d %s:%d" % (primary + alternate), flush=True)

    deadline = time.monotonic() + args.lifetime
    answered = 0
    seen_ids = set()
    while time.monotonic() < deadline:
        ready, _, _ = select.select([main_sock, alt_sock], [], [], 0.2)
        for sock in ready:
            data, source, arrived = receive(sock)
            request = parse_request(data)
            if request is None:
                continue
            tid, flags, user = request
            if sock is alt_sock:
                test = "test1changed" if flags == 0 else "other"
            elif flags == CHANGE_IP | CHANGE_PORT:
                test = "test2"
            elif flags == CHANGE_PORT:
                test = "test3"
            else:
                test = "test1"
            first = tid not in seen_ids
            seen_ids.add(tid)
            if test == "test2":
                answer_from = alt_sock
            elif test == "test3":
                answer_from = port_sock
            else:
                answer_from = sock
            changed = None if args.no_changed_address else alternate
            if args.garbage_first:
                answer_from.sendto(b"not a STUN message\x00trailing", source)
            if args.stray_first:
                stray = bytes(b ^ 0xFF for b in tid)
                answer_from.sendto(binding_response(stray, ("203.0.113.9", 9), primary, changed, False), source)
            drop = (test in dropped or (args.require_user is not None and user != args.require_user) or
                    (args.skip_first and first) or (args.answer_limit is not None and answered >= args.answer_limit))
            print("request %.6f %s %s %s %s" % (arrived, test, tid.hex(), user if user else "-",
                                                "dropped" if drop else "answered"), flush=True)
            if drop:
                continue
            answered += 1
            mapped = mapped_override.get(test, source)
            answer = binding_response(tid, mapped, answer_from.getsockname(), changed, args.xor_only)
            answer_from.sendto(answer, source)
    return 0


if __name__ == "__main__":
    sys.exit(main())
