#!/usr/bin/python3
"""A world client of its own, for Debian's /usr/bin/python3 with the standard library only.

Written from the protocol's message tables, not from the server's codec, so that a fault shared
by the server and its C++ test client shows up here. Over TLS on the game port it does the
handshake, joins the root world, signs up, creates an avatar, moves it, chats, and then waits
until it has seen another client (named by --peer) move to --peer-pos and say --peer-chat.
Prints one line per step and exits 0 when all of them happened before the deadline, else 1.
"""
import argparse
import socket
import ssl
import struct
import sys
import time

HELLO_MAGIC = 0x50F04948
CLIENT_VERSION_ACCEPTED = 10000
PROTOCOL_VERSION = 40
WORLD_UPDATES = 500

AVATAR_CREATED = 1000
AVATAR_TRANSFORM_UPDATE = 1002
CREATE_AVATAR = 1004
AVATAR_INITIAL_SEND = 1005
CHAT_MESSAGE = 2000
ERROR_MESSAGE = 7002
SIGN_UP = 8002
SIGNED_UP = 8005
GOODBYE = 10010

MAX_FRAME = 1000000


class Connection:
    def __init__(self, sock, deadline):
        self.sock = sock
        self.deadline = deadline
        self.pending = b""

    def _recv_some(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("deadline passed")
        self.sock.settimeout(left)
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("server closed the connection")
        self.pending += data

    def read_exact(self, n):
        while len(self.pending) < n:
            self._recv_some()
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def read_u32(self):
        return struct.unpack("<I", self.read_exact(4))[0]

    def read_u64(self):
        return struct.unpack("<Q", self.read_exact(8))[0]

    def write_u32(self, v):
        self.sock.sendall(struct.pack("<I", v))

    def send_frame(self, msg_id, body):
        self.sock.sendall(struct.pack("<II", msg_id, 8 + len(body)) + body)

    def read_frame(self):
        header = self.read_exact(8)
        msg_id, length = struct.unpack("<II", header)
        if length < 8 or length > MAX_FRAME:
            raise ValueError("bad frame length %d for id %d" % (length, msg_id))
        return msg_id, self.read_exact(length - 8)


def string(s):
    b = s.encode("utf-8")
    return struct.pack("<I", len(b)) + b


def read_string(body, offset):
    (n,) = struct.unpack_from("<I", body, offset)
    offset += 4
    if offset + n > len(body):
        raise ValueError("string runs past the body")
    return body[offset:offset + n].decode("utf-8", "replace"), offset + n


def avatar_form(uid, name, pos):
    """The avatar network form: UID, name, position, rotation, then the settings form with no
    model, no materials and an identity matrix."""
    identity = [1.0 if r == c else 0.0 for r in range(4) for c in range(4)]
    return (struct.pack("<Q", uid) + string(name) + struct.pack("<3d", *pos) + struct.pack("<3f", 0, 0, 0) +
            string("") + struct.pack("<I", 0) + struct.pack("<16f", *identity))


def transform_update(uid, pos):
    return struct.pack("<Q3d3fI", uid, pos[0], pos[1], pos[2], 0.0, 0.0, 0.0, 0)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=7600)
    p.add_argument("--ca", required=True)
    p.add_argument("--name", required=True)
    p.add_argument("--pos", type=float, nargs=3, required=True)
    p.add_argument("--chat", required=True)
    p.add_argument("--peer", required=True)
    p.add_argument("--peer-pos", type=float, nargs=3, required=True)
    p.add_argument("--peer-chat", required=True)
    p.add_argument("--timeout", type=float, default=120)
    a = p.parse_args()
    deadline = time.monotonic() + a.timeout

    context = ssl.create_default_context(cafile=a.ca)
    raw = socket.create_connection(("127.0.0.1", a.port), timeout=a.timeout)
    c = Connection(context.wrap_socket(raw, server_hostname="localhost"), deadline)

    # Handshake, unframed.
    c.write_u32(HELLO_MAGIC)
    if c.read_u32() != HELLO_MAGIC:
        raise ValueError("no hello back")
    c.write_u32(PROTOCOL_VERSION)
    accepted = c.read_u32()
    if accepted != CLIENT_VERSION_ACCEPTED:
        raise ValueError("version not accepted: %d" % accepted)
    server_version = c.read_u32()
    c.write_u32(WORLD_UPDATES)
    c.sock.sendall(string(""))  # the root world
    my_uid = c.read_u64()
    print("handshake done, server protocol version %d, avatar %d" % (server_version, my_uid), flush=True)

    c.send_frame(SIGN_UP, string(a.name) + string(a.name + "@example.test") + string(a.name + "'s password"))

    names = {}  # avatar UID -> name, from the creation and initial-send messages
    seen_peer_move = False
    seen_peer_chat = False
    signed_up = False
    own_avatar_created = False
    errors = []
    while not (seen_peer_move and seen_peer_chat):
        msg_id, body = c.read_frame()
        if msg_id in (AVATAR_CREATED, AVATAR_INITIAL_SEND):
            (uid,) = struct.unpack_from("<Q", body, 0)
            name, _ = read_string(body, 8)
            names[uid] = name
            if uid == my_uid and msg_id == AVATAR_CREATED and not own_avatar_created:
                own_avatar_created = True
                print("own avatar created as '%s'" % name, flush=True)
                c.send_frame(AVATAR_TRANSFORM_UPDATE, transform_update(my_uid, a.pos))
                c.send_frame(CHAT_MESSAGE, string(a.chat))
                print("moved and chatted", flush=True)
        elif msg_id == SIGNED_UP:
            user_id = struct.unpack_from("<I", body, 0)[0]
            name, _ = read_string(body, 4)
            signed_up = True
            print("signed up as '%s', user %d" % (name, user_id), flush=True)
            c.send_frame(CREATE_AVATAR, avatar_form(my_uid, "whatever", (1.0, 2.0, 3.0)))
        elif msg_id == AVATAR_TRANSFORM_UPDATE:
            uid, x, y, z = struct.unpack_from("<Q3d", body, 0)
            if names.get(uid) == a.peer and [x, y, z] == a.peer_pos and not seen_peer_move:
                seen_peer_move = True
                print("saw %s move to %g %g %g" % (a.peer, x, y, z), flush=True)
        elif msg_id == CHAT_MESSAGE:
            sender, offset = read_string(body, 0)
            text, _ = read_string(body, offset)
            if sender == a.peer and text == a.peer_chat and not seen_peer_chat:
                seen_peer_chat = True
                print("saw %s say '%s'" % (sender, text), flush=True)
        elif msg_id == ERROR_MESSAGE:
            text, _ = read_string(body, 0)
            errors.append(text)
            print("error from the server: %s" % text, flush=True)
    c.send_frame(GOODBYE, b"")
    c.sock.close()
    ok = signed_up and own_avatar_created and not errors
    print("done" if ok else "failed", flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as e:  # every failure is one line and status 1 for the test to show
        print("failed: %s: %s" % (type(e).__name__, e), flush=True)
        sys.exit(1)
