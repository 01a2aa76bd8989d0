"""The schedule of faults, drawn from the seed before anything runs (so that a
seed replays the same faults in the same order at the same offsets), and the
code that applies each one to the agent, the service, the clock, the folders
and the release server."""

import os
import random
import shutil
import signal
import subprocess
import time

from releases import BAD, GOOD

# kind: (weight, shortest, longest duration in seconds)
KINDS = {
    "kill-9": (10, 0, 0),
    "sigterm": (6, 0, 0),
    "disk-full": (5, 6, 15),
    "rename-fails": (4, 6, 15),
    "clock": (10, 0, 0),
    "captures-away": (3, 4, 12),
    "spool-edit": (8, 0, 0),
    "second-agent": (3, 0, 0),
    "outage": (6, 5, 30),
    "refused-key": (3, 4, 12),
    "hold-acks": (6, 15, 45),
    "refusals": (4, 10, 30),
    "drops": (4, 10, 30),
    "slow-link": (3, 10, 25),
}

# Offsets the site's clock is set to, in seconds: ahead, behind, put right.
# Two hours and four minutes ahead leaves the settled watermark just ahead of
# the clock once it is put right; three hours and seven minutes behind is a
# second small step after the three hours behind.
CLOCK_OFFSETS = [30 * 3600, 50 * 3600, 2 * 3600 + 240, -3 * 3600, -3 * 3600 - 420,
                 -20 * 3600, -10 * 86400, 0, 0, 0]

EDITS = ["remove-pending", "remove-sent", "sent-to-pending", "add-junk"]

# While the budget fills with calls awaiting confirmation, nothing may restart
# the agent (a start moves "sent" back to "pending", where the room-maker
# drops instead) nor answer or end its connection: these wait for the end.
FILLING_DEFERS = {"kill-9", "sigterm", "disk-full", "rename-fails", "clock", "outage",
                  "refused-key", "hold-acks", "refusals", "drops", "slow-link"}


def schedule(seed, seconds):
    """[(at, kind, params)], sorted by `at`, for a fault phase of `seconds`."""
    rng = random.Random(seed)
    kinds = list(KINDS)
    weights = [KINDS[k][0] for k in kinds]
    out, at = [], rng.uniform(4, 10)
    while at < seconds - 5:
        kind = rng.choices(kinds, weights)[0]
        _, lo, hi = KINDS[kind]
        params = {"duration": round(rng.uniform(lo, hi), 1) if hi else 0}
        if kind == "clock":
            params["offset"] = rng.choice(CLOCK_OFFSETS)
            params["while_stopped"] = rng.random() < 0.4
        elif kind == "spool-edit":
            params["edit"] = rng.choice(EDITS)
            params["count"] = rng.randint(1, 4)
        elif kind == "hold-acks":
            params["never"] = rng.random() < 0.3
        out.append((round(at, 1), kind, params))
        at += rng.uniform(2, 9)
    return out


def filling_schedule(seed, seconds):
    """Windows in which the service only accepts while the agent, restarted
    once at the small budget, runs undisturbed: "sent" alone fills the budget
    and new captures find no room and nothing waiting to drop. About one every
    four minutes, from a stream of the seed of their own, so that a seed's
    other faults stay where they were."""
    rng = random.Random(seed ^ 0xF111)
    out, at = [], rng.uniform(0.05, 0.3) * seconds
    while at < seconds - 40:
        out.append((round(at, 1), "budget-full", {"duration": round(rng.uniform(30, 45), 1)}))
        at += rng.uniform(180, 300)
    return out


def update_schedule(seed, seconds):
    """The two update faults, once each, from a stream of the seed of their
    own, so that a seed's other faults stay where they were: the next
    version early in the phase, and the release that never connects later,
    leaving its probation time to run out while the faults still run."""
    rng = random.Random(seed ^ 0x0DA7E)
    return [(round(rng.uniform(0.1, 0.35) * seconds, 1), "release", {"tag": GOOD}),
            (round(rng.uniform(0.45, 0.65) * seconds, 1), "bad-release", {"tag": BAD})]


class Faults:
    def __init__(self, journal, seed, sup, peer, recorder, work, releases=None):
        self.journal = journal
        self.rng = random.Random(seed ^ 0x5EED)
        self.sup = sup
        self.peer = peer
        self.recorder = recorder
        self.work = work
        self.releases = releases
        self.ends = []  # (when, undo)
        self.away = False
        self.last_clock_sweep = None

    def due(self):
        now = time.time()
        for item in [e for e in self.ends if e[0] <= now]:
            self.ends.remove(item)
            item[1]()

    def end_all(self):
        for _, undo in sorted(self.ends, key=lambda e: e[0]):
            undo()
        self.ends = []

    def busy(self, kind):
        if kind in FILLING_DEFERS and self.filling():
            return True
        shim = ("disk-full", "rename-fails")
        group = shim if kind in shim else (kind,)
        return any(getattr(u, "kind", "") in group for _, u in self.ends)

    def filling(self):
        return any(getattr(u, "kind", "") == "budget-full" for _, u in self.ends)

    def _until(self, duration, kind, undo):
        undo.kind = kind
        self.ends.append((time.time() + duration, undo))

    def apply(self, kind, p):
        if self.busy(kind):
            why = "the budget is filling" if kind in FILLING_DEFERS and self.filling() \
                else "already under way"
            self.journal.add("fault", "skipped", fault=kind, why=why)
            return False
        self.journal.add("fault", "begin", fault=kind, **p)
        getattr(self, "_" + kind.replace("-", "_"))(p)
        return True

    # -- the agent ---------------------------------------------------------------

    def _kill_9(self, p):
        self.sup.kill9()

    def _sigterm(self, p):
        self.sup.stop()

    def _shim(self, rule, p, kind):
        def arm():
            self.sup.fault = rule
        self.sup.stop(then=arm)

        def disarm():
            def clear():
                self.sup.fault = ""
            self.sup.stop(then=clear)
            self.journal.add("fault", "end", fault=kind)
        self._until(p["duration"], kind, disarm)

    def _disk_full(self, p):
        self._shim("write:ENOSPC:" + os.path.join(self.sup.spool, ""), p, "disk-full")

    def _rename_fails(self, p):
        self._shim("rename:EIO:" + os.path.join(self.sup.spool, "pending"), p, "rename-fails")

    def _clock(self, p):
        offset = p["offset"]
        if p["while_stopped"]:
            self.sup.stop(then=lambda: (self.sup.clock.set(offset), None))
        else:
            self.sup.clock.set(offset)

    def _second_agent(self, p):
        proc, run = self.sup.spawn("second")
        if proc is None:
            return
        try:
            code = proc.wait(10)
        except subprocess.TimeoutExpired:
            code = None
            proc.send_signal(signal.SIGKILL)
            proc.wait()
        self.journal.add("agent", "second-exit", run=run, code=code)

    # -- the folders -------------------------------------------------------------

    def _captures_away(self, p):
        captures = self.sup.captures
        self.recorder.paused.set()
        time.sleep(0.2)
        os.rename(captures, captures + ".away")
        self.away = True

        def back():
            os.rename(captures + ".away", captures)
            self.away = False
            self.recorder.paused.clear()
            self.journal.add("fault", "end", fault="captures-away")
        self._until(p["duration"], "captures-away", back)

    def _calls(self, state):
        folder = os.path.join(self.sup.spool, state)
        try:
            names = sorted(os.listdir(folder))
        except OSError:
            return folder, []
        return folder, [n[:-5] for n in names if n.endswith(".json")]

    def _spool_edit(self, p):
        edit = p["edit"]
        if edit == "add-junk":
            folder = os.path.join(self.sup.spool, self.rng.choice(["pending", "sent"]))
            name = f"notes-{self.rng.randint(1, 999)}.txt"
            try:
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(b"x" * self.rng.randint(100, 4000))
                self.journal.add("fault", "spool-junk", path=os.path.join(folder, name))
            except OSError as e:
                self.journal.add("fault", "spool-edit-failed", err=str(e))
            return
        state = "sent" if edit in ("remove-sent", "sent-to-pending") else "pending"
        folder, uids = self._calls(state)
        for uid in self.rng.sample(uids, min(p["count"], len(uids))):
            for ext in (".json", ".wav"):
                src = os.path.join(folder, uid + ext)
                try:
                    if edit == "sent-to-pending":
                        os.rename(src, os.path.join(self.sup.spool, "pending", uid + ext))
                    else:
                        os.remove(src)
                except OSError:
                    pass
            self.journal.add("fault", "spool-" + edit, safe=uid)

    # -- the service -------------------------------------------------------------

    def _peer_window(self, kind, p, on, off):
        self.peer.set(**on)

        def undo():
            self.peer.set(**off)
            self.journal.add("fault", "end", fault=kind)
        self._until(p["duration"], kind, undo)

    def _outage(self, p):
        self._peer_window("outage", p, {"up": False}, {"up": True})

    def _refused_key(self, p):
        self._peer_window("refused-key", p, {"refuse": True}, {"refuse": False})

    def _hold_acks(self, p):
        if p.get("never"):
            self.peer.set(hold=True)

            def undo():
                self.peer.forget_held()
                self.peer.set(hold=False)
                self.journal.add("fault", "end", fault="hold-acks")
            self._until(p["duration"], "hold-acks", undo)
            return
        self._peer_window("hold-acks", p, {"hold": True}, {"hold": False})

    def _budget_full(self, p):
        # What is under way ends first: a full disk or an outage would keep
        # "sent" from filling.
        self.end_all()
        self.peer.set(hold=True)
        self.sup.stop(then=lambda: setattr(self.sup, "tight", True))

        def undo():
            self.sup.tight = False
            self.peer.set(hold=False)  # the held calls are confirmed now
            self.journal.add("fault", "end", fault="budget-full")
        self._until(p["duration"], "budget-full", undo)

    def _refusals(self, p):
        self._peer_window("refusals", p, {"refuse_rate": 0.3}, {"refuse_rate": 0.0})

    def _drops(self, p):
        self._peer_window("drops", p, {"drop_rate": 0.15}, {"drop_rate": 0.0})

    def _slow_link(self, p):
        self._peer_window("slow-link", p, {"read_rate": 20000}, {"read_rate": 0})


    # -- the release server ------------------------------------------------------

    def _release(self, p):
        self.releases.publish(p["tag"])

    def _bad_release(self, p):
        # The service turns this version away after its hello, however often
        # it dials: it never completes a handshake.
        self.peer.turn_away(p["tag"])
        self.releases.publish(p["tag"])


def remove_tree(path):
    shutil.rmtree(path, ignore_errors=True)
