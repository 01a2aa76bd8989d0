#!/usr/bin/env python3
"""The soak: the real agent, real files, a real peer, random faults and an
independent judge. See docs/reliability.md.

    soak.py [--minutes N] [--seed S] [--agent EXE] [--shim LIB] [--build DIR]
            [--no-updates] [--keep]

Prints the seed first; on a failure the seed, each broken rule, the call and
the last events that touched it. The same seed replays the same faults.

With the agent's test copies in the build (the release key made for the
tests built in), the agent runs from an installation folder of its own and
updates itself from the soak's release server: once to the next version and
once to a release the service never answers, which must be rolled back.
Without them the default agent runs and the update faults are skipped."""

import argparse
import collections
import os
import random
import re
import shutil
import signal
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from events import Journal  # noqa: E402
from faults import Faults, filling_schedule, schedule, update_schedule  # noqa: E402
from judge import RULES, Judge  # noqa: E402
from peer import Peer  # noqa: E402
from recorder import Recorder  # noqa: E402
from releases import Releases, frozen, missing  # noqa: E402
from supervisor import Supervisor  # noqa: E402
from watch import Watcher  # noqa: E402

KEY = "0d2f6a4e-8b1c-4f3a-9e7d-5c6b4a3f2e1d"
BUDGET = 200_000
CLOCK_SPACING = 20.0


def args_of(argv):
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    build = os.path.join(root, "build", "default")
    p = argparse.ArgumentParser(description="Runs the agent through random faults and judges it.")
    p.add_argument("--minutes", type=float, default=3.0, help="length of the fault phase")
    p.add_argument("--seed", type=int, default=None, help="replay this seed")
    p.add_argument("--agent", default=os.path.join(build, "src", "app", "corvane-agent"))
    p.add_argument("--shim", default=os.path.join(build, "tests", "libcorvane_fault_shim.so"))
    p.add_argument("--build", default=build,
                   help="the build holding the agent's test copies and the release tool")
    p.add_argument("--no-updates", action="store_true", help="skip the update faults")
    p.add_argument("--quiet-max", type=float, default=150.0,
                   help="longest quiet period after the faults, in seconds")
    p.add_argument("--keep", action="store_true", help="keep the work folder even on a pass")
    p.add_argument("--show", type=int, default=4,
                   help="how many failures of each rule to show with their events")
    p.add_argument("--verbose", action="store_true",
                   help="say how each capture the service did not answer was accounted for")
    return p.parse_args(argv)


def fmt(journal, e):
    skip = {"t", "source", "kind", "fields", "line"}
    rest = " ".join(f"{k}={v}" for k, v in e.items() if k not in skip)
    if e["source"] == "log":
        rest = f"run={e['run']} {e['line']}"
    return f"  +{journal.rel(e['t']):7.1f}s {e['source']:<8} {e['kind']:<14} {rest}"[:400]


class Soak:
    def __init__(self, a):
        self.a = a
        self.work = tempfile.mkdtemp(prefix="corvane-soak-")
        self.journal = Journal(os.path.join(self.work, "events.jsonl"))
        # A rebuild during the run must not change what runs or what the
        # judge compares the installation with: the soak runs its own copies.
        self.agent = frozen(self.work, a.agent, "agent")
        self.shim = frozen(self.work, a.shim, "shim")
        self.releases = self.update_faults()
        self.peer = Peer(self.journal, a.seed, KEY)
        self.sup = Supervisor(self.journal, self.work, self.agent, self.shim, self.peer.url(), KEY,
                              BUDGET, self.releases)
        self.recorder = Recorder(self.journal, a.seed + 1, self.sup.captures, self.sup.clock)
        self.faults = Faults(self.journal, a.seed, self.sup, self.peer, self.recorder, self.work,
                             self.releases)
        self.watcher = Watcher(self.journal, self.sup, self.recorder, self.faults)
        self.applied = collections.Counter()

    def update_faults(self):
        """The update faults need the agent's copies that carry the test
        release key and honour a shortened probation, and the release tool;
        say plainly when they cannot run."""
        why = "--no-updates" if self.a.no_updates else missing(self.a.build)
        if why:
            print(f"soak: update faults skipped: {why}", flush=True)
            return None
        releases = Releases(self.journal, self.work, self.a.build)
        self.journal.listen(releases.seen)
        print(f"soak: update faults on: the agent runs from {releases.install}, releases served "
              f"at {releases.url()}, probation {releases.probation} s", flush=True)
        return releases

    def probation(self):
        return self.releases.probation if self.releases else None

    def run(self):
        seconds = self.a.minutes * 60
        plan = schedule(self.a.seed, seconds) + filling_schedule(self.a.seed, seconds)
        if self.releases:
            plan += update_schedule(self.a.seed, seconds)
        plan.sort(key=lambda p: p[0])
        print(f"soak: {len(plan)} faults planned over {self.a.minutes:g} min; work folder "
              f"{self.work}", flush=True)
        self.sup.start()
        self.recorder.start()
        self.watcher.start()
        start = time.time()
        last_clock = -CLOCK_SPACING
        for at, kind, params in plan:
            while time.time() - start < at:
                self.faults.due()
                time.sleep(0.05)
            if kind == "clock":
                if at - last_clock < CLOCK_SPACING:
                    continue
                last_clock = at
            if self.faults.apply(kind, params):
                self.applied[kind] += 1
        while time.time() - start < self.a.minutes * 60:
            self.faults.due()
            time.sleep(0.05)
        self.quiet()

    def quiet(self):
        """Faults off, the service up, the clock right; then wait until every
        capture is settled one way or the other."""
        self.journal.add("soak", "quiet")
        self.faults.end_all()
        self.peer.set(up=True, refuse=False, hold=False, refuse_rate=0.0, drop_rate=0.0,
                      read_rate=0)
        # A service restart: calls it never confirmed are sent again. The
        # agent restarts too, with the clock right and room for the backlog.
        self.peer.drop_all("the service restarts")
        self.sup.roomy = True
        self.sup.stop(then=lambda: self.sup.clock.set(0))
        self.recorder.finish()
        begin = time.time()
        checks = self.watcher.status_checks
        while time.time() - begin < self.a.quiet_max:
            time.sleep(3)
            if not self.recorder.idle():
                continue
            judge = Judge(self.journal, self.recorder, self.watcher, self.probation())
            pending = [f for f in judge.judge() if f["rule"] == "R1"]
            updating = self.releases and not judge.updates.settled()
            if not pending and not updating and self.watcher.status_checks > checks:
                break
        self.journal.add("soak", "quiet-over", seconds=round(time.time() - begin, 1))
        self.sup.stop(restart=False)  # a last orderly stop, which must end in time
        if self.releases:
            self.journal.add("watch", "install-folder", **self.releases.folder())
        self.watcher.poll()
        self.watcher.stop()
        self.recorder.stop()

    def report(self):
        judge = Judge(self.journal, self.recorder, self.watcher, self.probation())
        failures = judge.judge()
        caps = [c for c in self.recorder.list if c.done]
        deliverable = [c for c in caps if c.deliverable]
        delivered = [c for c in deliverable if judge.settled(c)]
        print(f"soak: faults applied: " +
              ", ".join(f"{k} {n}" for k, n in sorted(self.applied.items())))
        print(f"soak: captures written {len(caps)}, deliverable {len(deliverable)}, "
              f"answered by the service {len(delivered)}, named or removed by hand "
              f"{len(deliverable) - len(delivered)}; calls received {len(judge.calls)}; "
              f"agent starts {self.sup.runs}; status checks {self.watcher.status_checks}")
        if self.a.verbose:
            for c in deliverable:
                if judge.settled(c):
                    continue
                line = judge._named(c)
                why = "removed by hand" if c.safe in judge.removed else \
                    (line["line"][:220] if line else "NOTHING")
                print(f"  {c.describe()}: {why}")
        if self.releases:
            print(f"soak: updates: {judge.updates.describe(self.journal.rel)}")
        print(f"soak: {self.filled()}")
        skipped = ("R0",) if self.releases else ("R0", "R8", "R9")
        print("soak: rules checked: " + "; ".join(f"{k} {v}" for k, v in RULES.items()
                                                if k not in skipped))
        if not failures:
            return True
        seen = set()
        per_rule = collections.Counter()
        for f in failures:
            sig = (f["rule"], f["uid"] or f["what"])
            if sig in seen:
                continue
            seen.add(sig)
            per_rule[f["rule"]] += 1
            if per_rule[f["rule"]] > self.a.show:
                continue
            print(f"\nsoak: FAILED {f['rule']} ({RULES[f['rule']]}), seed {self.a.seed}")
            print(f"  {f['what']}")
            print("  last events that touched it:")
            for e in judge.touching(f):
                print(fmt(self.journal, e))
        print("\nsoak: broken rules: " + ", ".join(f"{r} x{n}" for r, n in sorted(per_rule.items())))
        # Only --show of each rule are shown: say what kinds of capture the
        # rest were, which often names the fault.
        kinds = collections.Counter()
        for f in failures:
            kind = re.search(r"capture #\d+ \(([^)]*)\)", f["what"])
            if kind:
                kinds[(f["rule"], kind.group(1))] += 1
        if kinds:
            print("soak: by kind of capture: " + ", ".join(
                f"{r} {k} x{n}" for (r, k), n in sorted(kinds.items())))
        print(f"soak: {len(failures)} failure(s), seed {self.a.seed}; replay with "
              f"scripts/soak --seed {self.a.seed} --minutes {self.a.minutes:g}; "
              f"work folder kept: {self.work}")
        return False

    def filled(self):
        """How many of the windows that fill the budget with calls awaiting
        confirmation got there: the agent said new captures wait for room."""
        events = self.journal.all()
        windows, begin = [], None
        for e in events:
            if e["source"] == "fault" and e.get("fault") == "budget-full":
                if e["kind"] == "begin":
                    begin = e["t"]
                elif e["kind"] == "end" and begin is not None:
                    windows.append((begin, e["t"]))
                    begin = None
        full = sum(1 for a, b in windows if any(
            e["source"] == "log" and a <= e["t"] <= b and
            e["msg"].startswith("spool full, new captures wait for room") for e in events))
        return f"budget filled by calls awaiting confirmation in {full} of {len(windows)} windows"

    def cleanup(self, keep):
        self.sup.shutdown()
        self.peer.stop()
        if self.releases:
            self.releases.stop()
        self.journal.close()
        if not keep:
            shutil.rmtree(self.work, ignore_errors=True)


def main(argv):
    a = args_of(argv)
    if a.seed is None:
        a.seed = random.SystemRandom().randrange(1, 2**31)
    print(f"soak: seed {a.seed}", flush=True)
    for path in (a.agent, a.shim):
        if not os.path.exists(path):
            print(f"soak: {path} is missing: build the default preset first", file=sys.stderr)
            return 2

    def interrupted(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupted)
    soak = Soak(a)

    def thread_failed(info):
        import traceback
        soak.journal.add("soak", "error", err="".join(traceback.format_exception(
            info.exc_type, info.exc_value, info.exc_traceback))[-1500:])
    threading.excepthook = thread_failed
    ok = stopped = False
    try:
        soak.run()
        ok = soak.report()
    except KeyboardInterrupt:
        stopped = True
    finally:
        # Whatever happens, every process the soak started is ended.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        soak.cleanup(keep=a.keep or not ok)
    if stopped:
        print(f"\nsoak: interrupted, seed {a.seed}; work folder kept: {soak.work}", flush=True)
    print("# pass 1\n# fail 0" if ok else "# pass 0\n# fail 1", flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
