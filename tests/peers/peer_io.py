"""What the Python peers share: event lines on stdout and knob commands from stdin."""

import asyncio
import sys


def emit(*words):
    print(" ".join(str(w) for w in words), flush=True)


async def read_commands(command, done):
    """Applies each stdin line with command(text), which answers whether it understood it, and
    confirms it with "COMMAND text" or "COMMAND-UNKNOWN text"; sets done when stdin closes."""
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
                known = command(text)
            except Exception:  # no command line may end the reader
                known = False
            emit("COMMAND" if known else "COMMAND-UNKNOWN", text)
    done.set()
