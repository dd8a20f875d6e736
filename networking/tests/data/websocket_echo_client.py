"""WebSocket echo client for the networking tests (Debian's python3-websockets).

Usage: websocket_echo_client.py PORT

For every size and kind, sends a binary message holding the payload's byte count (4 bytes,
little-endian), then the payload as a text or binary message, and expects the same bytes back in
one binary message. Then closes with code 1000 and a reason, and expects a clean close: code 1000
back, no ConnectionClosedError, and the TCP connection ended without a reset. Prints "OK" and exits
0 when all of that held.
"""
import asyncio
import random
import struct
import sys

import websockets

SIZES = [1, 2, 125, 126, 127, 1000, 65535, 65536, 65537, 300000, 1000000]


def text_of_size(n, rng):
    # Mixed one-, two- and three-byte characters, exactly n bytes of UTF-8.
    chars = []
    size = 0
    while size < n:
        c = rng.choice(["a", "Z", " ", "\u00e9", "\u20ac"])
        b = len(c.encode("utf-8"))
        if size + b > n:
            c, b = "a", 1
        chars.append(c)
        size += b
    return "".join(chars)


class LossRecordingProtocol(websockets.WebSocketClientProtocol):
    """Remembers how the TCP connection ended: None when cleanly, the error (a reset) otherwise."""

    lost_with = "not lost"

    def connection_lost(self, exc):
        self.lost_with = exc
        super().connection_lost(exc)


async def close_cleanly(ws):
    await ws.close(1000, "done")
    try:
        await ws.recv()
        raise SystemExit("close: a message arrived after the close")
    except websockets.ConnectionClosedOK:
        pass
    except websockets.ConnectionClosedError as e:
        raise SystemExit("close: ConnectionClosedError: %r" % e)
    sent = ws.close_sent.code if ws.close_sent else None
    received = ws.close_rcvd.code if ws.close_rcvd else None
    print("close: sent %s, received %s, connection lost with %r" % (sent, received, ws.lost_with))
    if sent != 1000 or received != 1000 or ws.close_code != 1000:
        raise SystemExit("close: expected code 1000 both ways")
    if ws.lost_with is not None:
        raise SystemExit("close: the TCP connection did not end cleanly")


async def run(port):
    rng = random.Random(1)
    uri = "ws://127.0.0.1:%d/" % port
    async with websockets.connect(
        uri, max_size=None, ping_interval=None, create_protocol=LossRecordingProtocol
    ) as ws:
        # A ping of our own, answered by the server between data messages.
        pong = await ws.ping(b"are you there")
        for size in SIZES:
            for kind in ("binary", "text"):
                if kind == "text":
                    message = text_of_size(size, rng)
                    expected = message.encode("utf-8")
                else:
                    message = rng.randbytes(size)
                    expected = message
                assert len(expected) == size
                await ws.send(struct.pack("<I", size))
                await ws.send(message)
                reply = await ws.recv()
                if not isinstance(reply, bytes):
                    raise SystemExit("%s %d: reply is not binary" % (kind, size))
                if reply != expected:
                    raise SystemExit("%s %d: reply differs (%d bytes back)" % (kind, size, len(reply)))
        await asyncio.wait_for(pong, 10)
        await close_cleanly(ws)
    print("OK")


def main():
    asyncio.run(asyncio.wait_for(run(int(sys.argv[1])), 60))


if __name__ == "__main__":
    main()
