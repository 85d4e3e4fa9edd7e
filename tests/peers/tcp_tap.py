#!/usr/bin/env python3
"""A recording TCP relay on loopback: every connection to its port is relayed to the target
port on 127.0.0.1, and what the clients send is appended to the record file, so a test can read
the requests a client made through it (for example the authentication headers it sent a proxy).

Prints "READY port=N"; then "OPEN" and "CLOSED" for each relayed connection. It ends when stdin
closes, on SIGTERM, or after --lifetime seconds.
"""

import argparse
import asyncio
import signal
import sys


def emit(*words):
    print(" ".join(str(w) for w in words), flush=True)


async def pump(reader, writer, record=None):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            if record:
                record.write(data)
                record.flush()
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    finally:
        if writer.can_write_eof():
            try:
                writer.write_eof()
            except (ConnectionError, OSError):
                pass


async def relay(args, record, client_reader, client_writer):
    emit("OPEN")
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", args.target)
    except OSError:
        client_writer.close()
        emit("CLOSED")
        return
    await asyncio.gather(pump(client_reader, server_writer, record), pump(server_reader, client_writer))
    for w in (server_writer, client_writer):
        w.close()
    emit("CLOSED")


async def wait_for_stdin_end(done):
    reader = asyncio.StreamReader()
    await asyncio.get_running_loop().connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while await reader.readline():
        pass
    done.set()


async def main(args):
    done = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, done.set)
    loop.call_later(args.lifetime, done.set)
    with open(args.record, "ab") as record:
        server = await asyncio.start_server(lambda r, w: relay(args, record, r, w), "127.0.0.1", 0)
        emit("READY", "port=%d" % server.sockets[0].getsockname()[1])
        stdin = asyncio.ensure_future(wait_for_stdin_end(done))
        await done.wait()
        stdin.cancel()
        server.close()


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--target", type=int, required=True, help="port on 127.0.0.1")
    p.add_argument("--record", required=True, help="file that collects what clients send")
    p.add_argument("--lifetime", type=float, default=300)
    return p.parse_args()


if __name__ == "__main__":
    asyncio.run(main(parse_args()))
