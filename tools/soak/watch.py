"""Looks at the folders every few tenths of a second, as anyone at the site
could: when each confirmed call first appears in the archive, what "pending"
and "sent" hold, when a capture leaves the captures folder, and what the
status report says about the queue while the folders stand still."""

import json
import os
import threading
import time

POLL = 0.4
STATUS_MARGIN = 2.0
MISMATCH_SPAN = 5.0


class Watcher:
    def __init__(self, journal, sup, recorder, faults):
        self.journal = journal
        self.sup = sup
        self.recorder = recorder
        self.faults = faults
        self.archived = {}  # (safe uid, sha) -> first seen
        self.pending_seen = {}  # safe uid -> [times seen in pending]
        self.present = set()  # capture ids whose sidecar was seen
        self.stable_since = None
        self.first_mismatch = None
        self.last_listing = None
        self.last_status_mtime = None
        self.status_checks = 0
        self._seen_files = set()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._loop, daemon=True)

    def start(self):
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.thread.join()

    def _loop(self):
        while not self.stopping.is_set():
            try:
                self.poll()
            except Exception as e:  # a folder moved under the walk: look again
                self.journal.add("watch", "error", err=repr(e))
            time.sleep(POLL)

    def poll(self):
        now = time.time()
        self._archive(now)
        listing = self._queue(now)
        self._captures(now)
        self._status(now, listing)

    def _archive(self, now):
        root = os.path.join(self.sup.spool, "archive")
        for dirpath, _, names in os.walk(root):
            for name in names:
                if not name.endswith(".json"):
                    continue
                safe = name[:-5]
                if self._known(dirpath, name):
                    continue
                try:
                    with open(os.path.join(dirpath, name), "rb") as f:
                        sha = json.load(f).get("audio", {}).get("sha256", "")
                except (OSError, ValueError):
                    continue
                if (safe, sha) not in self.archived:
                    # When it was found, not when the look began: a file that
                    # appeared during a long walk was not there at its start.
                    self.archived[(safe, sha)] = time.time()
                    self.journal.add("watch", "archived", safe=safe, sha=sha)

    def _known(self, dirpath, name):
        """True when this very file was read before. A later recording under
        the same name replaces the file, with a new inode and time."""
        path = os.path.join(dirpath, name)
        try:
            info = os.stat(path)
        except OSError:
            return True
        key = (path, info.st_ino, info.st_mtime_ns, info.st_size)
        if key in self._seen_files:
            return True
        self._seen_files.add(key)
        return False

    def _queue(self, now):
        """What "pending" and "sent" hold, with each folder's own time, which
        moves with every file made, renamed or removed there, so that a call
        staged and sent between two looks still breaks the stillness."""
        listing = {}
        for state in ("pending", "sent"):
            folder = os.path.join(self.sup.spool, state)
            try:
                listing[(state, "")] = os.stat(folder).st_mtime_ns
                names = os.listdir(folder)
            except OSError:
                return None
            for name in names:
                try:
                    listing[(state, name)] = os.stat(os.path.join(folder, name)).st_size
                except OSError:
                    return None  # moved while listed: not a still moment
                if state == "pending" and name.endswith(".json"):
                    self.pending_seen.setdefault(name[:-5], []).append(now)
        return listing

    def figures(self, listing):
        pending = sum(1 for (s, n) in listing if s == "pending" and n.endswith(".json"))
        sent = sum(1 for (s, n) in listing if s == "sent" and n.endswith(".json"))
        size = sum(v for (s, n), v in listing.items() if n)
        return {"pending": pending, "sent": sent, "bytes": size}

    def _captures(self, now):
        if self.faults.away or self.recorder.paused.is_set():
            return
        try:
            names = set(os.listdir(os.fsencode(self.sup.captures)))
        except OSError:
            return
        for cap in list(self.recorder.list):
            if not cap.done:
                continue
            side = os.path.basename(cap.stem) + b".json"
            if os.path.dirname(cap.stem):
                continue
            if side in names:
                self.present.add(cap.cid)
            elif cap.cid in self.present:
                self.present.discard(cap.cid)
                self.journal.add("watch", "capture-gone", cap=cap.cid, uid=cap.uid, sha=cap.sha)

    def _status(self, now, listing):
        if listing is None or listing != self.last_listing:
            self.last_listing = listing
            self.stable_since = now
            self.first_mismatch = None
            return
        path = os.path.join(self.sup.spool, "status.json")
        try:
            mtime = os.stat(path).st_mtime
            with open(path, "rb") as f:
                status = json.load(f)
        except (OSError, ValueError):
            return
        if mtime < self.stable_since + STATUS_MARGIN or mtime == self.last_status_mtime:
            return
        if self._queue(time.time()) != listing:
            return  # moved while the report was read
        self.last_status_mtime = mtime
        self.status_checks += 1
        queue = status.get("queue", {})
        said = {k: queue.get(k) for k in ("pending", "sent", "bytes")}
        found = self.figures(listing)
        if said == found:
            self.first_mismatch = None
            return
        # A report written while the agent had not yet looked again may lag;
        # one still wrong in a later report, 5 s on, is not lagging.
        if self.first_mismatch is None:
            self.first_mismatch = mtime
        elif mtime - self.first_mismatch >= MISMATCH_SPAN:
            self.journal.add("watch", "status-differs", said=said, found=found,
                             pid=status.get("pid"), still_for=round(now - self.stable_since, 1))
