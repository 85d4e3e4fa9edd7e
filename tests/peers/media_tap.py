#!/usr/bin/env python3
"""A UDP media tap on loopback that counts what passes both ways.

It listens on one UDP port (--host, 127.0.0.1 unless given) and forwards every datagram from a
caller to --target HOST:PORT; what comes back from the target goes to the caller that sent last.
Put its port into a callee's SDP answer and the caller's RTP reaches the callee through it, and
the callee's (an echo's) back to the caller.

Output: "READY port=P", then on the command "stats" on stdin one line
"TAP-STAT toTarget packets bytes fromTarget packets bytes" (each command confirmed with
"COMMAND stats", an unknown one with "COMMAND-UNKNOWN ..."). It ends when stdin closes, on
SIGTERM, or after --lifetime seconds.
"""

import argparse
import asyncio
import signal
import sys

# The peers run from the source tree, which must stay free of compiled files.
sys.dont_write_bytecode = True
from peer_io import emit, read_commands  # noqa: E402


class Tap(asyncio.DatagramProtocol):
    def __init__(self, target):
        self.target = target
        self.transport = None
        self.caller = None
        # [packets, bytes] towards the target and back from it.
        self.to_target = [0, 0]
        self.from_target = [0, 0]

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        if addr == self.target:
            if self.caller is not None:
                self.transport.sendto(data, self.caller)
                count(self.from_target, data)
            return
        self.caller = addr
        self.transport.sendto(data, self.target)
        count(self.to_target, data)

    def error_received(self, exc):
        # An ICMP error from a closed port: UDP loses the datagram, and so does the tap.
        pass

    def command(self, text):
        if text != "stats":
            return False
        emit("TAP-STAT", "toTarget", *self.to_target, "fromTarget", *self.from_target)
        return True


def count(counter, data):
    counter[0] += 1
    counter[1] += len(data)


async def main(args):
    host, _, port = args.target.rpartition(":")
    loop = asyncio.get_running_loop()
    tap = Tap((host, int(port)))
    transport, _ = await loop.create_datagram_endpoint(lambda: tap, local_addr=(args.host, 0))
    done = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, done.set)
    loop.call_later(args.lifetime, done.set)
    emit("READY", "port=%d" % transport.get_extra_info("sockname")[1])
    commands = asyncio.ensure_future(read_commands(tap.command, done))
    await done.wait()
    commands.cancel()
    transport.close()


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--target", required=True, help="HOST:PORT the caller's datagrams go to")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--lifetime", type=float, default=120)
    return p.parse_args()


if __name__ == "__main__":
    asyncio.run(main(parse_args()))
