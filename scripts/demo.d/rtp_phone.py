#!/usr/bin/env python3
"""The media side of a demo softphone: RTP on one UDP port, counted both ways.

  talk  waits (at most --wait seconds) until --peer-file holds "HOST PORT", the media address of
        the other side's SDP, then sends one 20 ms PCMA packet (172 bytes) every 20 ms for
        --seconds seconds from its port to there, counting what comes back, and after a short
        grace for the last echoes prints "RTP sent=N received=M" and ends (status 1 when the
        peer file never came).
  echo  sends every datagram it gets to the media address of the other side's SDP, read from
        --peer-file once it is there (not to the datagram's source), counting, and prints the
        same line when it ends: on SIGTERM or after --lifetime seconds.

Both send from the port they offer, as softphones do, and like softphones they read an
unspecified address (0.0.0.0) in the SDP as "no media": they send nothing there. Both print
"READY port=P" first.
"""

import argparse
import asyncio
import ipaddress
import signal
import struct
import sys
import time

PACKET_MS = 20
PAYLOAD = bytes([0xD5]) * 160  # PCMA silence
PCMA = 8
GRACE_SECONDS = 0.5


class Phone(asyncio.DatagramProtocol):
    def __init__(self, echo, peer_file=None):
        self.echo = echo
        self.peer_file = peer_file
        self.target = None
        self.transport = None
        self.sent = 0
        self.received = 0

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        self.received += 1
        if not self.echo:
            return
        if self.target is None and self.peer_file:
            self.target = read_peer(self.peer_file)
            if self.target is not None and no_media(self.target):
                print("RTP no media: the other side's SDP gives %s" % self.target[0], flush=True)
        if self.target is not None and not no_media(self.target):
            self.transport.sendto(data, self.target)
            self.sent += 1

    def error_received(self, exc):
        # A closed port on the other side: UDP loses the datagram, and so do we.
        pass

    def send_packet(self, target, sequence):
        header = struct.pack("!BBHII", 0x80, PCMA, sequence & 0xFFFF, (sequence * 160) & 0xFFFFFFFF, 0x5EED)
        self.transport.sendto(header + PAYLOAD, target)
        self.sent += 1

    def report(self):
        print("RTP sent=%d received=%d" % (self.sent, self.received), flush=True)


def read_peer(path):
    try:
        with open(path) as f:
            words = f.read().split()
    except OSError:
        return None
    if len(words) != 2 or not words[1].isdigit():
        return None
    return words[0], int(words[1])


def no_media(target):
    """An unspecified address, which a softphone reads as no media (RFC 3264 hold)."""
    try:
        return ipaddress.ip_address(target[0]).is_unspecified
    except ValueError:
        return True


async def talk(phone, args):
    deadline = time.monotonic() + args.wait
    target = read_peer(args.peer_file)
    while target is None:
        if time.monotonic() >= deadline:
            print("RTP no media address of the other side within %g s" % args.wait, flush=True)
            return 1
        await asyncio.sleep(0.05)
        target = read_peer(args.peer_file)
    if no_media(target):
        print("RTP no media: the other side's SDP gives %s" % target[0], flush=True)
        phone.report()
        return 1
    start = time.monotonic()
    count = int(args.seconds * 1000 / PACKET_MS)
    for sequence in range(count):
        # Paced against the start, so that a late wake-up does not stretch the stream.
        await asyncio.sleep(max(0.0, start + sequence * PACKET_MS / 1000.0 - time.monotonic()))
        phone.send_packet(target, sequence)
    await asyncio.sleep(GRACE_SECONDS)
    phone.report()
    return 0


async def echo(phone, args):
    done = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, done.set)
    loop.call_later(args.lifetime, done.set)
    await done.wait()
    phone.report()
    return 0


async def main(args):
    loop = asyncio.get_running_loop()
    phone = Phone(args.mode == "echo", args.peer_file)
    transport, _ = await loop.create_datagram_endpoint(lambda: phone, local_addr=(args.host, 0))
    print("READY port=%d" % transport.get_extra_info("sockname")[1], flush=True)
    try:
        return await (talk(phone, args) if args.mode == "talk" else echo(phone, args))
    finally:
        transport.close()


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("mode", choices=("talk", "echo"))
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--peer-file", help="where the other side's media address appears")
    p.add_argument("--seconds", type=float, default=3.0, help="talk: how long to send")
    p.add_argument("--wait", type=float, default=20.0, help="talk: how long to wait for the peer file")
    p.add_argument("--lifetime", type=float, default=120.0, help="echo: the longest it runs")
    args = p.parse_args()
    if not args.peer_file:
        p.error("%s needs --peer-file" % args.mode)
    return args


if __name__ == "__main__":
    sys.exit(asyncio.run(main(parse_args())))
