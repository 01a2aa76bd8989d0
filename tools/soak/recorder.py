"""A recorder writing captures the way the site's recorder does, into the
captures folder: audio first or sidecar first, audio that grows, bursts and
quiet spells, and a share of awkward captures. It keeps its own list of what it
wrote and what each should become; the judge reads nothing else about them.

File times follow the site's clock (the same clock the agent runs on), as they
would on a machine whose clock is set wrong."""

import hashlib
import heapq
import json
import os
import random
import threading
import time

RATE = 8000
SOURCE = "soak-site"


def safe_uid(uid):
    return uid.replace(":", "_").replace("/", "_").replace("\\", "_")


class Capture:
    def __init__(self, cid, kind, stem, uid, audio, deliverable):
        self.cid = cid
        self.kind = kind
        self.stem = stem  # bytes, relative to the captures folder
        self.uid = uid
        self.safe = safe_uid(uid)
        self.sha = hashlib.sha256(audio).hexdigest()
        self.deliverable = deliverable
        self.done = False  # both files written, sidecar readable
        self.written_at = None

    def sidecar_name(self):
        return os.fsdecode(self.stem + b".json")

    def describe(self):
        return f"capture #{self.cid} ({self.kind}) {self.sidecar_name()!r} uid={self.uid}"


class Recorder:
    def __init__(self, journal, seed, captures, clock, tick_scale=1.0):
        self.journal = journal
        self.rng = random.Random(seed)
        self.captures_dir = os.fsencode(captures)
        self.clock = clock
        self.scale = tick_scale
        self.list = []
        self.later = []  # (due, seq, action)
        self.seq = 0
        self.start_second = int(time.time()) - 600
        self.paused = threading.Event()
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._loop, daemon=True)

    def start(self):
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.thread.join()

    # -- writing files -------------------------------------------------------

    def _path(self, stem, ext):
        return os.path.join(self.captures_dir, stem + ext)

    def _stamp(self, path, age=0.0):
        t = self.clock.now() - age
        os.utime(path, (t, t))

    def _write(self, path, data, age=0.0):
        with open(path, "wb") as f:
            f.write(data)
        self._stamp(path, age)

    def _audio(self, seconds):
        samples = int(seconds * RATE)
        body = bytes(self.rng.getrandbits(8) for _ in range(64)) * (samples * 2 // 64 + 1)
        body = body[:samples * 2]
        head = b"RIFF" + (36 + len(body)).to_bytes(4, "little") + b"WAVEfmt " + \
            (16).to_bytes(4, "little") + (1).to_bytes(2, "little") + (1).to_bytes(2, "little") + \
            RATE.to_bytes(4, "little") + (RATE * 2).to_bytes(4, "little") + \
            (2).to_bytes(2, "little") + (16).to_bytes(2, "little") + b"data" + \
            len(body).to_bytes(4, "little")
        return head + body

    def _sidecar(self, start, talkgroup, seconds, encrypted=False):
        return json.dumps({
            "freq": 851012500, "start_time": start, "stop_time": start + int(seconds) + 1,
            "emergency": 0, "encrypted": 1 if encrypted else 0, "call_length": seconds,
            "talkgroup": talkgroup, "talkgroup_tag": "Soak Ops", "audio_type": "digital",
            "short_name": "soak",
            "srcList": [{"src": 7100001, "time": start, "pos": 0.0, "emergency": 0,
                         "signal_system": "", "tag": "Unit 1"}]}).encode()

    # -- the schedule of one capture ------------------------------------------

    def _later(self, delay, action):
        self.seq += 1
        heapq.heappush(self.later, (time.time() + delay * self.scale, self.seq, action))

    def _new(self, kind, deliverable=True, talkgroup=None, start=None, seconds=None, stem=None):
        self.start_second += 1
        start = start if start is not None else self.start_second
        talkgroup = talkgroup if talkgroup is not None else self.rng.randint(100, 999)
        seconds = seconds if seconds is not None else round(self.rng.uniform(0.8, 1.8), 2)
        cid = len(self.list) + 1
        if stem is None:
            stem = f"{talkgroup}-{start}_{cid:05d}".encode()
        audio = self._audio(seconds)
        uid = f"{SOURCE}:soak:{talkgroup}:{start * 1000}"
        cap = Capture(cid, kind, stem, uid, audio, deliverable)
        cap.audio = audio
        cap.meta = (start, talkgroup, seconds)
        with self.lock:
            self.list.append(cap)
        return cap

    def _finish(self, cap):
        cap.done = True
        cap.written_at = time.time()
        self.journal.add("recorder", "written", cap=cap.cid, what=cap.kind, uid=cap.uid,
                         sha=cap.sha, name=cap.sidecar_name(), deliverable=cap.deliverable)

    def _plain(self, cap, sidecar_first=False, encrypted=False):
        start, tg, seconds = cap.meta
        side = self._sidecar(start, tg, seconds, encrypted)
        if sidecar_first:
            self._write(self._path(cap.stem, b".json"), side)
            self._later(self.rng.uniform(0.5, 6), lambda: self._grow(cap, 0))
            return
        self._write(self._path(cap.stem, b".wav"), cap.audio)
        self._write(self._path(cap.stem, b".json"), side)
        self._finish(cap)

    def _grow(self, cap, written):
        """Audio written in pieces, each under a second apart, its time kept current."""
        path = self._path(cap.stem, b".wav")
        piece = len(cap.audio) // 3 + 1
        with open(path, "ab" if written else "wb") as f:
            f.write(cap.audio[written:written + piece])
        self._stamp(path)
        written += piece
        if written < len(cap.audio):
            self._later(self.rng.uniform(0.1, 0.8), lambda: self._grow(cap, written))
        else:
            if not os.path.exists(self._path(cap.stem, b".json")):
                start, tg, seconds = cap.meta
                self._write(self._path(cap.stem, b".json"), self._sidecar(start, tg, seconds))
            self._finish(cap)

    def _broken(self, cap):
        start, tg, seconds = cap.meta
        self._write(self._path(cap.stem, b".wav"), cap.audio)
        self._write(self._path(cap.stem, b".json"), self._sidecar(start, tg, seconds)[:40])
        self.journal.add("recorder", "broken-sidecar", cap=cap.cid, name=cap.sidecar_name())

        def mend():
            self._write(self._path(cap.stem, b".json"), self._sidecar(start, tg, seconds))
            self._finish(cap)
        self._later(self.rng.uniform(3, 20), mend)

    def _old_copy(self, cap):
        start, tg, seconds = cap.meta
        age = self.rng.uniform(15, 20) * 86400
        self._write(self._path(cap.stem, b".wav"), cap.audio, age)
        self._write(self._path(cap.stem, b".json"), self._sidecar(start, tg, seconds), age)
        self._finish(cap)

    def one(self):
        r = self.rng.random()
        if r < 0.50:
            self._plain(self._new("plain"))
        elif r < 0.62:
            cap = self._new("sidecar-first")
            self._plain(cap, sidecar_first=True)
        elif r < 0.70:
            self._grow(self._new("growing"), 0)
        elif r < 0.78:
            # Two recordings with one talkgroup and start second: one call UID.
            first = self._new("same-uid")
            start, tg, _ = first.meta
            second = self._new("same-uid", talkgroup=tg, start=start)
            self._plain(first)
            self._plain(second)
        elif r < 0.83:
            self._broken(self._new("mended-sidecar"))
        elif r < 0.87:
            self._plain(self._new("encrypted", deliverable=False), encrypted=True)
        elif r < 0.91:
            self._plain(self._new("too-short", deliverable=False, seconds=0.3))
        elif r < 0.96:
            cap = self._new("not-utf8")
            cap.stem = b"\xff\xfe-" + cap.stem
            self._plain(cap)
        else:
            # A copy moved in with its old time: older than the agent's backfill
            # window, so the agent only counts such captures in a warning.
            self._old_copy(self._new("old-copy", deliverable=False))

    # -- the loop -------------------------------------------------------------

    def _loop(self):
        burst_until = 0.0
        next_write = time.time()
        while not self.stopping.is_set():
            now = time.time()
            if self.paused.is_set():
                time.sleep(0.1)
                continue
            try:
                while self.later and self.later[0][0] <= now:
                    _, _, action = heapq.heappop(self.later)
                    action()
                if now >= next_write and not self.quiet_only:
                    self.one()
                    if now > burst_until and self.rng.random() < 0.15:
                        burst_until = now + self.rng.uniform(2, 8)
                    gap = self.rng.uniform(0.1, 0.6) if now < burst_until else \
                        self.rng.uniform(1.0, 6.0)
                    next_write = now + gap * self.scale
            except OSError as e:
                self.journal.add("recorder", "write-failed", err=str(e))
            time.sleep(0.05)

    quiet_only = False

    def finish(self):
        """Stops new captures; what is under way is completed."""
        self.quiet_only = True

    def idle(self):
        return not self.later
