#!/usr/bin/env python3
"""A service SIP server on loopback that sends every request back to the engine it came from.

Stands for a registrar and proxy on the direct (UDP) road when both softphones of a call are
behind the one engine: the engine retargets a request from its server to the user registered for
it, so bouncing is all the server has to do. A request gets this server's Via on top (and one
hop less); a response loses its top Via when that is this server's and goes back to the address
it came from, whose Via is next. Nothing else is kept.

Output: "READY port=P", then "SIP-BOUNCE METHOD" for each request and "SIP-ANSWER CODE METHOD"
for each response passed back. It ends when stdin closes, on SIGTERM, or after --lifetime seconds.
"""

import argparse
import asyncio
import re
import signal
import sys

# The peers run from the source tree, which must stay free of compiled files.
sys.dont_write_bytecode = True
from peer_io import emit, read_commands  # noqa: E402

VIA = re.compile(r"^(via|v)\s*:", re.IGNORECASE)
MAX_FORWARDS = re.compile(r"^max-forwards\s*:\s*(\d+)\s*$", re.IGNORECASE)
CSEQ = re.compile(r"^cseq\s*:\s*\d+\s+(\S+)", re.IGNORECASE)


class Hairpin(asyncio.DatagramProtocol):
    def __init__(self, host):
        self.host = host
        self.port = 0
        self.transport = None
        self.counter = 0

    def connection_made(self, transport):
        self.transport = transport
        self.port = transport.get_extra_info("sockname")[1]

    def error_received(self, exc):
        pass

    def datagram_received(self, data, addr):
        text = data.decode("utf-8", "replace")
        head, sep, body = text.partition("\r\n\r\n")
        if not sep or not head.strip():
            return  # keep-alives and what is no SIP message
        lines = head.split("\r\n")
        if lines[0].startswith("SIP/2.0 "):
            out = self.answer(lines)
        else:
            out = self.request(lines)
        if out is not None:
            self.transport.sendto(("\r\n".join(out) + "\r\n\r\n" + body).encode("utf-8"), addr)

    def request(self, lines):
        self.counter += 1
        via = "Via: SIP/2.0/UDP %s:%d;branch=z9hG4bK-hairpin-%d" % (self.host, self.port, self.counter)
        out = [lines[0], via]
        for line in lines[1:]:
            hops = MAX_FORWARDS.match(line)
            if hops is not None:
                if int(hops.group(1)) == 0:
                    return None
                line = "Max-Forwards: %d" % (int(hops.group(1)) - 1)
            out.append(line)
        emit("SIP-BOUNCE", lines[0].split(" ", 1)[0])
        return out

    def answer(self, lines):
        mine = "%s:%d" % (self.host, self.port)
        out = [lines[0]]
        popped = False
        method = "-"
        for line in lines[1:]:
            if not popped and VIA.match(line):
                popped = True
                value = line.split(":", 1)[1]
                first, _, rest = value.partition(",")
                if mine not in first:
                    return None
                if rest.strip():
                    out.append("Via: " + rest.strip())
                continue
            cseq = CSEQ.match(line)
            if cseq is not None:
                method = cseq.group(1)
            out.append(line)
        emit("SIP-ANSWER", lines[0].split(" ")[1], method)
        return out

    def command(self, text):
        return False


async def main(args):
    loop = asyncio.get_running_loop()
    hairpin = Hairpin(args.host)
    transport, _ = await loop.create_datagram_endpoint(lambda: hairpin, local_addr=(args.host, 0))
    done = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, done.set)
    loop.call_later(args.lifetime, done.set)
    emit("READY", "port=%d" % hairpin.port)
    commands = asyncio.ensure_future(read_commands(hairpin.command, done))
    await done.wait()
    commands.cancel()
    transport.close()


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--lifetime", type=float, default=120)
    return p.parse_args()


if __name__ == "__main__":
    asyncio.run(main(parse_args()))
