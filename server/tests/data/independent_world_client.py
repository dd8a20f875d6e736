#!/usr/bin/python3
"""A world client of its own, for Debian's /usr/bin/python3 with the standard library only.

Written from the protocol's message tables, not from the server's codec, so that a fault shared
by the server and its C++ test client shows up here. Over TLS on the game port it does the
handshake, joins the root world, signs up, creates an avatar, moves it, chats, and waits until it
has seen another client (named by --peer) move to --peer-pos and say --peer-chat, then that
peer's object created, moved and changed in full. Its own create in the root world must be
refused; it then logs in on a second connection to its own world and, once the peer is there,
creates an object, moves it and changes it. Prints one line per step and exits 0 when all of them
happened before the deadline, else 1.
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


OBJECT_CREATED = 3000
OBJECT_TRANSFORM_UPDATE = 3002
OBJECT_FULL_UPDATE = 3003
CREATE_OBJECT = 3004
LOG_IN = 8000
LOGGED_IN = 8003
NO_UID = 0xFFFFFFFFFFFFFFFF
CREATE_REFUSED = "You do not have the permissions to create the object with this position."


def timestamp(t):
    return struct.pack("<IQ", 1, t)


def object_form(uid, pos, content, creator_id=0xFFFFFFFF, creator_name="", created_time=0, scale=(1, 1, 1)):
    """The world object network form with no materials and no model: UID, then fields 2 to 26. A full
    update copies the creator and times from it, so it passes them on as received."""
    return (struct.pack("<QI", uid, 0) + string("") + struct.pack("<I", 0) + string("") + string("") +
            string(content) + string("") + string("") + struct.pack("<f", 1.0) + struct.pack("<3d", *pos) +
            struct.pack("<3ff3f", 0, 0, 1, 0, *scale) + timestamp(created_time) + timestamp(created_time) +
            struct.pack("<II", creator_id, 1) + string(creator_name) + struct.pack("<6f", -0.5, -0.5, -0.5, 0.5, 0.5, 0.5) +
            struct.pack("<i", 0) + struct.pack("<3fId3f4I", 50, 0.5, 0.2, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0, 0, 0))


class WorldObject:
    pass


def read_object(body):
    """Reads the world object network form (no voxel group, no materials expected)."""
    o = WorldObject()
    o.uid, o.object_type = struct.unpack_from("<QI", body, 0)
    o.model_url, off = read_string(body, 12)
    (materials,) = struct.unpack_from("<I", body, off)
    if materials != 0:
        raise ValueError("object %d has %d materials, none expected" % (o.uid, materials))
    o.lightmap_url, off = read_string(body, off + 4)
    o.script, off = read_string(body, off)
    o.content, off = read_string(body, off)
    o.target_url, off = read_string(body, off)
    o.audio_source_url, off = read_string(body, off)
    (o.audio_volume,) = struct.unpack_from("<f", body, off)
    o.pos = list(struct.unpack_from("<3d", body, off + 4))
    o.axis = list(struct.unpack_from("<3f", body, off + 28))
    (o.angle,) = struct.unpack_from("<f", body, off + 40)
    o.scale = list(struct.unpack_from("<3f", body, off + 44))
    off += 56
    for name in ("created_time", "last_modified_time"):
        version, t = struct.unpack_from("<IQ", body, off)
        if version != 1:
            raise ValueError("time stamp version %d" % version)
        setattr(o, name, t)
        off += 12
    o.creator_id, o.flags = struct.unpack_from("<II", body, off)
    o.creator_name, off = read_string(body, off + 8)
    return o


class Session:
    """One world-updates connection and what it has seen; every message passes through see()."""

    def __init__(self, a, deadline, world):
        self.a = a
        context = ssl.create_default_context(cafile=a.ca)
        left = max(1.0, deadline - time.monotonic())
        raw = socket.create_connection(("127.0.0.1", a.port), timeout=left)
        self.c = Connection(context.wrap_socket(raw, server_hostname="localhost"), deadline)
        c = self.c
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
        c.sock.sendall(string(world))
        self.my_uid = c.read_u64()
        print("handshake done for world '%s', server protocol version %d" % (world, server_version), flush=True)
        self.names = {}  # avatar UID -> name, from the creation and initial-send messages
        self.user = None  # (user id, name) once signed up or logged in
        self.errors = []
        self.created = []  # objects as created, in arrival order
        self.transforms = {}  # object UID -> (pos, scale, last avatar id)
        self.full_updates = {}  # object UID -> form
        self.moves = set()  # (name, (x, y, z))
        self.chats = set()  # (sender, text)

    def see(self):
        msg_id, body = self.c.read_frame()
        if msg_id in (AVATAR_CREATED, AVATAR_INITIAL_SEND):
            (uid,) = struct.unpack_from("<Q", body, 0)
            name, _ = read_string(body, 8)
            self.names[uid] = name
        elif msg_id in (SIGNED_UP, LOGGED_IN):
            user_id = struct.unpack_from("<I", body, 0)[0]
            name, _ = read_string(body, 4)
            self.user = (user_id, name)
        elif msg_id == AVATAR_TRANSFORM_UPDATE:
            uid, x, y, z = struct.unpack_from("<Q3d", body, 0)
            self.moves.add((self.names.get(uid), (x, y, z)))
        elif msg_id == CHAT_MESSAGE:
            sender, offset = read_string(body, 0)
            text, _ = read_string(body, offset)
            self.chats.add((sender, text))
        elif msg_id in (OBJECT_CREATED, OBJECT_FULL_UPDATE):
            o = read_object(body)
            if msg_id == OBJECT_CREATED:
                self.created.append(o)
            else:
                self.full_updates[o.uid] = o
        elif msg_id == OBJECT_TRANSFORM_UPDATE:
            uid, x, y, z = struct.unpack_from("<Q3d", body, 0)
            sx, sy, sz, avatar_id = struct.unpack_from("<3fI", body, 48)
            self.transforms[uid] = ([x, y, z], [sx, sy, sz], avatar_id)
        elif msg_id == ERROR_MESSAGE:
            text, _ = read_string(body, 0)
            self.errors.append(text)
            print("error from the server: %s" % text, flush=True)

    def until(self, what, done):
        """Reads messages until done() holds; the connection's deadline bounds the wait."""
        while not done():
            self.see()
        return done()

    def uid_of(self, name):
        return next((u for u, n in self.names.items() if n == name), None)

    def created_by(self, creator, pos):
        return next((o for o in self.created if o.creator_name == creator and o.pos == pos), None)

    def close(self):
        self.c.send_frame(GOODBYE, b"")
        self.c.sock.close()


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
    # The peer's object: where it is created with which model, where it is then moved and scaled,
    # and the content of its full update.
    p.add_argument("--peer-object-pos", type=float, nargs=3, required=True)
    p.add_argument("--peer-object-model", required=True)
    p.add_argument("--peer-object-moved", type=float, nargs=3, required=True)
    p.add_argument("--peer-object-scale", type=float, nargs=3, required=True)
    p.add_argument("--peer-object-content", required=True)
    # This client's object, made in its own world once the peer is there: created at --object-pos
    # with --object-content, moved to --object-moved, then its content changed.
    p.add_argument("--object-pos", type=float, nargs=3, required=True)
    p.add_argument("--object-moved", type=float, nargs=3, required=True)
    p.add_argument("--object-content", required=True)
    p.add_argument("--object-changed-content", required=True)
    p.add_argument("--timeout", type=float, default=120)
    a = p.parse_args()
    deadline = time.monotonic() + a.timeout
    password = a.name + "'s password"

    root = Session(a, deadline, "")
    root.c.send_frame(SIGN_UP, string(a.name) + string(a.name + "@example.test") + string(password))
    root.until("signed up", lambda: root.user is not None)
    user_id = root.user[0]
    print("signed up as '%s', user %d" % (root.user[1], user_id), flush=True)
    root.c.send_frame(CREATE_AVATAR, avatar_form(root.my_uid, "whatever", (1.0, 2.0, 3.0)))
    root.until("own avatar", lambda: root.my_uid in root.names)
    print("own avatar created as '%s'" % root.names[root.my_uid], flush=True)
    root.c.send_frame(AVATAR_TRANSFORM_UPDATE, transform_update(root.my_uid, a.pos))
    root.c.send_frame(CHAT_MESSAGE, string(a.chat))
    print("moved and chatted", flush=True)
    root.until("peer's move", lambda: (a.peer, tuple(a.peer_pos)) in root.moves)
    print("saw %s move to %g %g %g" % (a.peer, *a.peer_pos), flush=True)
    root.until("peer's chat", lambda: (a.peer, a.peer_chat) in root.chats)
    print("saw %s say '%s'" % (a.peer, a.peer_chat), flush=True)

    # The peer's object: created, moved and scaled, then changed in full.
    root.until("peer's object", lambda: root.created_by(a.peer, a.peer_object_pos) is not None)
    o = root.created_by(a.peer, a.peer_object_pos)
    peer_user = o.creator_id
    if o.model_url != a.peer_object_model:
        raise ValueError("object %d has model '%s'" % (o.uid, o.model_url))
    if o.scale != [1.0, 1.0, 1.0] or o.axis != [0.0, 0.0, 1.0] or o.created_time == 0 or o.content != "":
        raise ValueError("object %d as created: scale %s axis %s created %d content '%s'" %
                         (o.uid, o.scale, o.axis, o.created_time, o.content))
    print("saw %s's object %d created at %g %g %g with model '%s'" % (a.peer, o.uid, *o.pos, o.model_url), flush=True)
    peer_avatar = root.uid_of(a.peer)
    root.until("peer's object move", lambda: o.uid in root.transforms)
    pos, scale, avatar_id = root.transforms[o.uid]
    if pos != a.peer_object_moved or scale != a.peer_object_scale or avatar_id != (peer_avatar & 0xFFFFFFFF):
        raise ValueError("object %d moved to %s scale %s by avatar %d" % (o.uid, pos, scale, avatar_id))
    print("saw %s's object moved to %g %g %g, scale %g %g %g" % (a.peer, *pos, *scale), flush=True)
    root.until("peer's object update", lambda: o.uid in root.full_updates)
    f = root.full_updates[o.uid]
    if (f.content != a.peer_object_content or f.pos != a.peer_object_moved or f.creator_name != a.peer or
            f.creator_id != peer_user):
        raise ValueError("object %d updated: content '%s' pos %s creator '%s'" % (f.uid, f.content, f.pos,
                                                                                  f.creator_name))
    print("saw %s's object changed to '%s'" % (a.peer, f.content), flush=True)

    # A new user may not create in the root world outside a parcel it may write.
    root.c.send_frame(CREATE_OBJECT, object_form(NO_UID, a.object_pos, a.object_content))
    root.until("refusal", lambda: len(root.errors) > 0)
    if root.errors != [CREATE_REFUSED]:
        raise ValueError("root world create answered %s" % root.errors)
    root.errors = []
    print("create in the root world refused: %s" % CREATE_REFUSED, flush=True)

    # Its own world, on a second connection: log in there, wait for the peer, create and change.
    own = Session(a, deadline, a.name)
    own.c.send_frame(LOG_IN, string(a.name) + string(password))
    own.until("logged in", lambda: own.user is not None)
    if own.user != (user_id, a.name):
        raise ValueError("logged in as %s" % (own.user,))
    print("logged in as '%s', user %d, in world '%s'" % (own.user[1], own.user[0], a.name), flush=True)
    own.until("peer in own world", lambda: own.uid_of(a.peer) is not None)
    print("saw %s in world '%s'" % (a.peer, a.name), flush=True)
    own.c.send_frame(CREATE_OBJECT, object_form(NO_UID, a.object_pos, a.object_content))
    own.until("own object", lambda: own.created_by(a.name, a.object_pos) is not None)
    mine = own.created_by(a.name, a.object_pos)
    if mine.uid == NO_UID or mine.creator_id != user_id or mine.content != a.object_content:
        raise ValueError("own object as created: uid %d creator %d content '%s'" % (mine.uid, mine.creator_id,
                                                                                    mine.content))
    print("created object %d in world '%s'" % (mine.uid, a.name), flush=True)
    own.c.send_frame(OBJECT_TRANSFORM_UPDATE,
                     struct.pack("<Q3d3ff3f", mine.uid, *a.object_moved, 0, 0, 1, 0, 2, 2, 2))
    own.until("own object move", lambda: mine.uid in own.transforms)
    if own.transforms[mine.uid][0] != a.object_moved:
        raise ValueError("own object moved to %s" % (own.transforms[mine.uid][0],))
    print("moved own object to %g %g %g" % tuple(a.object_moved), flush=True)
    own.c.send_frame(OBJECT_FULL_UPDATE, object_form(mine.uid, a.object_moved, a.object_changed_content,
                                                     mine.creator_id, mine.creator_name, mine.created_time,
                                                     (2, 2, 2)))
    own.until("own object update", lambda: mine.uid in own.full_updates)
    changed = own.full_updates[mine.uid]
    if changed.content != a.object_changed_content or changed.creator_id != user_id:
        raise ValueError("own object changed to '%s', creator %d" % (changed.content, changed.creator_id))
    print("changed own object to '%s'" % changed.content, flush=True)

    errors = root.errors + own.errors
    root.close()
    own.close()
    ok = not errors
    print("done" if ok else "failed", flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as e:  # every failure is one line and status 1 for the test to show
        print("failed: %s: %s" % (type(e).__name__, e), flush=True)
        sys.exit(1)
