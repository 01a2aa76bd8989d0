"""A dispatch service for the soak: the agent's stream protocol over a small
WebSocket server of its own, with faults switched on and off by the schedule,
and agent versions it turns away after their hello (a release that never
completes a handshake).

Every connection, every call received (its UID and the SHA-256 of its audio)
every acknowledgement written and every handshake answered (with the version
the agent gave) is put in the journal; an acknowledgement is recorded only
once its bytes were handed to the socket."""

import base64
import hashlib
import json
import random
import socket
import struct
import threading
import time

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class Closed(Exception):
    pass


class Conn:
    def __init__(self, peer, sock, cid):
        self.peer = peer
        self.sock = sock
        self.cid = cid
        self.wlock = threading.Lock()
        self.held = []  # call UIDs answered "accepted" and waiting for "processed"
        self.alive = True
        self.buf = b""

    # -- reading -------------------------------------------------------------

    def _recv(self, n):
        while len(self.buf) < n:
            rate = self.peer.settings["read_rate"]
            want = 4096 if rate else 65536
            chunk = self.sock.recv(want)
            if not chunk:
                raise Closed("eof")
            self.buf += chunk
            if rate:
                time.sleep(len(chunk) / rate)
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _frame(self):
        b0, b1 = self._recv(2)
        op = b0 & 0x0F
        length = b1 & 0x7F
        if length == 126:
            length = struct.unpack(">H", self._recv(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", self._recv(8))[0]
        mask = self._recv(4) if b1 & 0x80 else None
        data = self._recv(length)
        if mask:
            data = _unmask(data, mask)
        return bool(b0 & 0x80), op, data

    def message(self):
        """The next data message as (opcode, bytes); answers pings and closes."""
        parts, first_op = [], None
        while True:
            fin, op, data = self._frame()
            if op == 8:
                self.send_frame(8, data[:2])
                raise Closed("close")
            if op == 9:
                self.send_frame(10, data)
                continue
            if op == 10:
                continue
            if op != 0:
                first_op = op
            parts.append(data)
            if fin:
                return first_op, b"".join(parts)

    # -- writing -------------------------------------------------------------

    def send_frame(self, op, data):
        head = bytes([0x80 | op])
        n = len(data)
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack(">H", n)
        else:
            head += bytes([127]) + struct.pack(">Q", n)
        with self.wlock:
            if not self.alive:
                raise Closed("gone")
            self.sock.sendall(head + data)

    def send_json(self, obj):
        self.send_frame(1, json.dumps(obj).encode())

    def ack(self, kind, uid, **extra):
        try:
            self.send_json(dict(type=kind, callUid=uid, **extra))
        except (OSError, Closed):
            return False
        self.peer.journal.add("peer", "ack", conn=self.cid, type=kind, uid=uid)
        return True

    def drop(self, why):
        with self.wlock:
            if not self.alive:
                return
            self.alive = False
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()
        self.peer.journal.add("peer", "drop", conn=self.cid, why=why)


def _unmask(data, mask):
    n = len(data)
    key = (mask * (n // 4 + 1))[:n]
    return (int.from_bytes(data, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")


class Peer:
    def __init__(self, journal, seed, key):
        self.journal = journal
        self.key = key
        self.rng = random.Random(seed)
        self.rng_lock = threading.Lock()
        self.settings = {"up": True, "refuse": False, "hold": False, "refuse_rate": 0.0,
                         "drop_rate": 0.0, "read_rate": 0}
        self.conns = {}
        self.turned_away = set()  # agent versions whose hello is never answered
        self.lock = threading.Lock()
        self.next_id = 0
        self.stopping = False
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def url(self):
        return f"ws://127.0.0.1:{self.port}/stream"

    def _chance(self, p):
        with self.rng_lock:
            return self.rng.random() < p

    # -- faults --------------------------------------------------------------

    def set(self, **changes):
        self.settings.update(changes)
        self.journal.add("peer", "settings", **changes)
        if changes.get("up") is False or changes.get("refuse") is True:
            self.drop_all("outage" if changes.get("up") is False else "refusing keys")
        if changes.get("hold") is False:
            self.release_held()

    def turn_away(self, version):
        self.turned_away.add(version)
        self.journal.add("peer", "settings", turn_away=version)

    def drop_all(self, why):
        with self.lock:
            conns = list(self.conns.values())
        for c in conns:
            c.drop(why)

    def release_held(self):
        with self.lock:
            conns = list(self.conns.values())
        for c in conns:
            held, c.held = c.held, []
            for uid in held:
                if not c.ack("processed", uid):
                    break

    def forget_held(self):
        """The service never confirms what it holds now: the calls wait until
        their connection ends and are sent again."""
        with self.lock:
            conns = list(self.conns.values())
        for c in conns:
            c.held = []
        self.journal.add("peer", "forget-held")

    def stop(self):
        self.stopping = True
        try:
            self.listener.close()
        except OSError:
            pass
        self.drop_all("soak over")

    # -- connections ---------------------------------------------------------

    def _accept(self):
        while not self.stopping:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.next_id += 1
                cid = self.next_id
            threading.Thread(target=self._serve, args=(sock, cid), daemon=True).start()

    def _serve(self, sock, cid):
        conn = Conn(self, sock, cid)
        try:
            if not self.settings["up"]:
                sock.close()
                self.journal.add("peer", "turned-away", conn=cid)
                return
            if self.settings["read_rate"]:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            if not self._upgrade(conn):
                return
            with self.lock:
                self.conns[cid] = conn
            self.journal.add("peer", "open", conn=cid)
            self._run(conn)
        except (OSError, Closed, ValueError) as e:
            conn.drop(f"ended: {e}")
        finally:
            with self.lock:
                self.conns.pop(cid, None)
            conn.drop("ended")
            self.journal.add("peer", "closed", conn=cid)

    def _upgrade(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.sock.recv(4096)
            if not chunk:
                return False
            data += chunk
        head, conn.buf = data.split(b"\r\n\r\n", 1)
        key = ""
        for line in head.decode("latin-1").split("\r\n"):
            name, _, value = line.partition(":")
            if name.strip().lower() == "sec-websocket-key":
                key = value.strip()
        accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        conn.sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept +
                           "\r\n\r\n").encode())
        return True

    def _run(self, conn):
        op, hello = conn.message()
        fields = json.loads(hello.decode())
        if self.settings["refuse"] or fields.get("dispatchCenterId") != self.key:
            conn.send_frame(8, struct.pack(">H", 1008) + b"unknown API key")
            self.journal.add("peer", "refused", conn=conn.cid)
            time.sleep(0.2)
            return
        if fields.get("agentVersion") in self.turned_away:
            conn.send_frame(8, struct.pack(">H", 1011) + b"this version is not supported")
            self.journal.add("peer", "turned-away-version", conn=conn.cid,
                             version=fields.get("agentVersion"))
            time.sleep(0.2)
            return
        conn.send_json({"type": "ready", "protocolVersion": 1,
                        "dispatchCenterName": "Soak Dispatch", "agencyCount": 1})
        self.journal.add("peer", "ready", conn=conn.cid, version=fields.get("agentVersion"))
        while True:
            op, data = conn.message()
            if op != 1:
                self.journal.add("peer", "stray-binary", conn=conn.cid, size=len(data))
                continue
            frame = json.loads(data.decode())
            uid = frame.get("callUid")
            if self._chance(self.settings["drop_rate"]):
                self.journal.add("peer", "frame-only", conn=conn.cid, uid=uid)
                conn.drop("dropped in the middle of a call")
                return
            op, audio = conn.message()
            if op != 2:
                self.journal.add("peer", "no-audio", conn=conn.cid, uid=uid)
                continue
            self.journal.add("peer", "call", conn=conn.cid, uid=uid, size=len(audio),
                             sha=hashlib.sha256(audio).hexdigest())
            self._answer(conn, uid)

    def _answer(self, conn, uid):
        if self._chance(self.settings["refuse_rate"]):
            kind = "rejected" if self._chance(0.5) else "skipped"
            conn.ack(kind, uid, code="SOAK_" + kind.upper(), reason="the soak said so")
            return
        conn.ack("accepted", uid)
        if self.settings["hold"]:
            conn.held.append(uid)
        else:
            conn.ack("processed", uid)
