"""Upload or download one resource over a WebSocket, as a web client would (Debian's
python3-websockets), speaking the client protocol's unframed upload and download exchanges.

Usage: resource_websocket_client.py PORT upload USER PASSWORD URL FILE
       resource_websocket_client.py PORT download URL
Upload prints "uploaded"; download prints the SHA-256 of the file received. Exits 1 on any
unexpected answer.
"""
import asyncio
import hashlib
import struct
import sys

import websockets

HELLO = 0x50F04948
VERSION = 40
ACCEPTED = 10000
UPLOAD, DOWNLOAD = 501, 502
UPLOAD_ALLOWED, GET_FILES, GOODBYE = 5100, 4001, 10010
PIECE = 65536


class Stream:
    """The server's binary messages as one byte stream."""

    def __init__(self, ws):
        self.ws = ws
        self.buf = b""

    async def read(self, n):
        while len(self.buf) < n:
            m = await asyncio.wait_for(self.ws.recv(), 60)
            if not isinstance(m, bytes):
                raise SystemExit("a text message from the server")
            self.buf += m
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    async def u32(self):
        return struct.unpack("<I", await self.read(4))[0]

    async def u64(self):
        return struct.unpack("<Q", await self.read(8))[0]


def string(s):
    b = s.encode("utf-8")
    return struct.pack("<I", len(b)) + b


async def handshake(ws, kind):
    s = Stream(ws)
    await ws.send(struct.pack("<I", HELLO))
    if await s.u32() != HELLO:
        raise SystemExit("bad hello")
    await ws.send(struct.pack("<I", VERSION))
    if await s.u32() != ACCEPTED:
        raise SystemExit("version not accepted")
    await s.u32()  # the server's version
    await ws.send(struct.pack("<I", kind))
    return s


async def upload(port, user, password, url, path):
    async with websockets.connect("ws://127.0.0.1:%d/" % port, max_size=None) as ws:
        s = await handshake(ws, UPLOAD)
        data = open(path, "rb").read()
        await ws.send(string(user) + string(password) + string(url) + struct.pack("<Q", len(data)))
        answer = await s.u32()
        if answer != UPLOAD_ALLOWED:
            raise SystemExit("upload refused: %d" % answer)
        for i in range(0, len(data), PIECE):
            await ws.send(data[i:i + PIECE])
        # The server ends its side once the file is stored.
        try:
            await asyncio.wait_for(ws.recv(), 60)
            raise SystemExit("a message after the upload")
        except websockets.ConnectionClosed:
            pass
    print("uploaded")


async def download(port, url):
    async with websockets.connect("ws://127.0.0.1:%d/" % port, max_size=None) as ws:
        s = await handshake(ws, DOWNLOAD)
        await ws.send(struct.pack("<I", GET_FILES) + struct.pack("<Q", 1) + string(url))
        if await s.u32() != 0:
            raise SystemExit("file not there")
        size = await s.u64()
        h = hashlib.sha256()
        left = size
        while left > 0:
            piece = await s.read(min(left, PIECE))
            h.update(piece)
            left -= len(piece)
        await ws.send(struct.pack("<I", GOODBYE))
    print(h.hexdigest())


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    if mode == "upload":
        asyncio.run(upload(port, *sys.argv[3:7]))
    elif mode == "download":
        asyncio.run(download(port, sys.argv[3]))
    else:
        raise SystemExit("unknown mode")


main()
