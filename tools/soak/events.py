"""The soak's journal: every event any part of the soak saw, stamped with the
real time, kept in memory for the judge and appended to events.jsonl so that a
failed run can be read afterwards."""

import json
import threading
import time


class Journal:
    def __init__(self, path):
        self._lock = threading.Lock()
        self._events = []
        self._file = open(path, "a", encoding="utf-8")
        self._listeners = []
        self.t0 = time.time()

    def listen(self, fn):
        """fn(event) for every event added from now on, on the adding thread."""
        self._listeners.append(fn)

    def add(self, source, kind, **fields):
        event = {"t": time.time(), "source": source, "kind": kind}
        event.update(fields)
        with self._lock:
            self._events.append(event)
            self._file.write(json.dumps(event, default=repr) + "\n")
            self._file.flush()
        for fn in self._listeners:
            fn(event)
        return event

    def all(self, source=None, kind=None):
        with self._lock:
            events = list(self._events)
        return [e for e in events
                if (source is None or e["source"] == source) and (kind is None or e["kind"] == kind)]

    def close(self):
        with self._lock:
            self._file.close()

    def rel(self, t):
        """Seconds since the soak started, for reports."""
        return t - self.t0
