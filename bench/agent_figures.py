#!/usr/bin/env python3
"""Figures of the real agent executable against the local dispatch service.

  agent_figures.py idle  [--seconds 60] [--sidecars 100000] [--dirs 100] [--flushes]
  agent_figures.py rss   [--backlogs 100,1000] [--kib 256]
  agent_figures.py drain [--calls 200] [--kib 256] [--rounds 5] [--other-build DIR]

idle:  the agent connected and idle over a captures folder of settled calls
       (made by corvane_sweep_bench --keep); its CPU from /proc/<pid>/stat
       over the window, as a share of one core, after the start's full walk.
       With --flushes the agent runs under strace (a seccomp filter stops it
       only at the flush calls, so its CPU figure stays its own) and the
       flushes to disk within the window are counted by file.
rss:   peak resident memory (VmHWM) of the agent while it drains a backlog
       staged in its spool, for each backlog size.
drain: the agent draining a staged backlog, alternated with the independent
       WebSocket client (bench/ws_client.mjs) sending the same messages from
       memory, both to dispatch-sim; each timed from the service's first
       "call" line to its last.

Everything runs on loopback in a temporary directory, removed at the end.
Expects the default build (--build) and, for drain, bench/node_modules.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
KEY = "0d2f6a4e-8b1c-4f3a-9e7d-5c6b4a3f2e1d"


def cpu_seconds(pid):
    """utime + stime of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the whole line.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Dispatch:
    """dispatch-sim with its "call" lines timed as they arrive."""

    def __init__(self, build):
        self.proc = subprocess.Popen(
            [f"{build}/tools/dispatch-sim/dispatch-sim", "--listen", "127.0.0.1:0"],
            stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().strip()
        self.address = first.removeprefix("listening on ")
        self.calls = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("call "):
                with self.lock:
                    self.calls.append(time.monotonic())

    def count(self):
        with self.lock:
            return len(self.calls)

    def reset(self):
        with self.lock:
            self.calls = []

    def span(self):
        with self.lock:
            return self.calls[-1] - self.calls[0]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


FLUSH_CALLS = "fsync,fdatasync,sync_file_range,syncfs,sync,msync"


class Agent:
    def __init__(self, build, work, address, captures, spool, trace=None):
        config = os.path.join(work, "config.json")
        with open(config, "w") as f:
            json.dump({"dispatchCenterId": KEY, "sourceId": "bench",
                       "destinationUrl": address + "/stream",
                       "capturesDir": captures, "spoolDir": spool}, f)
        self.log = open(os.path.join(work, "agent.log"), "w")
        argv = [f"{build}/src/app/corvane-agent", "--config", config]
        if trace:
            # Wall-clock times and the file behind each descriptor.
            argv = ["strace", "-f", "--seccomp-bpf", "-ttt", "-y", "-e",
                    f"trace={FLUSH_CALLS}", "-o", trace] + argv
        self.proc = subprocess.Popen(argv, stderr=self.log, env={**os.environ, "TZ": "UTC"})
        self.pid = self.proc.pid
        if trace:
            children = f"/proc/{self.proc.pid}/task/{self.proc.pid}/children"
            wait_for(lambda: open(children).read().strip(), 10, "the traced agent")
            self.pid = int(open(children).read().split()[0])

    def cpu_seconds(self):
        return cpu_seconds(self.pid)

    def peak_rss_kib(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        os.kill(self.pid, signal.SIGTERM)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            sys.exit(f"timed out waiting for {what}")
        time.sleep(0.05)


def stage_backlog(spool, calls, kib):
    """Calls waiting in the spool as the agent stages them, oldest first."""
    pending = os.path.join(spool, "pending")
    os.makedirs(pending, exist_ok=True)
    audio = b"RIFF" + b"a" * (kib * 1024 - 4)
    base = time.time() - 3600
    for i in range(calls):
        uid = f"bench:sys:{1000 + i}:{1700000000000 + i}"
        safe = uid.replace(":", "_")
        with open(os.path.join(pending, safe + ".wav"), "wb") as f:
            f.write(audio)
        envelope = os.path.join(pending, safe + ".json")
        with open(envelope, "w") as f:
            json.dump({"callUid": uid, "system": "sys", "talkgroup": 1000 + i}, f,
                      separators=(",", ":"), sort_keys=True)
        os.utime(envelope, (base + i, base + i))


def spool_empty(spool):
    return not any(os.listdir(os.path.join(spool, state)) for state in ("pending", "sent"))


def idle(args, work):
    tree = subprocess.run(
        [f"{args.build}/bench/corvane_sweep_bench", "--sidecars", str(args.sidecars),
         "--dirs", str(args.dirs), "--rounds", "1", "--keep"],
        check=True, capture_output=True, text=True).stdout
    captures = tree.split(" under ", 1)[1].splitlines()[0].strip()
    base = os.path.dirname(captures)
    try:
        dispatch = Dispatch(args.build)
        trace = os.path.join(work, "flushes.trace") if args.flushes else None
        agent = Agent(args.build, work, dispatch.address, captures, os.path.join(base, "spool"),
                      trace)
        # The start's full walk and the first work ticks pass before the window.
        time.sleep(args.warmup)
        before, start, wall_start = agent.cpu_seconds(), time.monotonic(), time.time()
        time.sleep(args.seconds)
        used, elapsed = agent.cpu_seconds() - before, time.monotonic() - start
        wall_end = time.time()
        staged = dispatch.count()
        agent.stop()
        dispatch.stop()
        print(f"idle agent, {args.sidecars} settled captures in {args.dirs} folders: "
              f"{used:.2f} s of CPU in {elapsed:.0f} s = {100 * used / elapsed:.3f} % of a core "
              f"(calls sent meanwhile: {staged})", flush=True)
        if trace:
            print(flush_summary(trace, wall_start, wall_end), flush=True)
    finally:
        shutil.rmtree(base, ignore_errors=True)


def flush_summary(trace, start, end):
    """The flush calls strace saw between two wall-clock times, by file."""
    by_file = {}
    with open(trace) as f:
        for line in f:
            fields = line.split(None, 2)
            if len(fields) < 3 or not fields[1].replace(".", "", 1).isdigit():
                continue
            if not start <= float(fields[1]) <= end or "(" not in fields[2]:
                continue
            call, rest = fields[2].split("(", 1)
            target = rest.split("<", 1)[1].split(">", 1)[0] if "<" in rest else "?"
            key = f"{call} {os.path.basename(target)}"
            by_file[key] = by_file.get(key, 0) + 1
    total = sum(by_file.values())
    detail = ", ".join(f"{n} x {key}" for key, n in sorted(by_file.items())) or "none"
    return f"flushes to disk in the window: {total} ({detail})"


def rss(args, work):
    for backlog in [int(n) for n in args.backlogs.split(",")]:
        site = tempfile.mkdtemp(dir=work)
        captures, spool = os.path.join(site, "captures"), os.path.join(site, "spool")
        os.makedirs(captures)
        stage_backlog(spool, backlog, args.kib)
        dispatch = Dispatch(args.build)
        agent = Agent(args.build, site, dispatch.address, captures, spool)
        wait_for(lambda: dispatch.count() >= backlog and spool_empty(spool), 600, "the drain")
        peak = agent.peak_rss_kib()
        agent.stop()
        dispatch.stop()
        print(f"peak RSS draining a backlog of {backlog} calls of {args.kib} KiB: "
              f"{peak / 1024:.1f} MiB")


def agent_drain_rate(args, work, build, dispatch):
    """MB/s of one agent process draining a fresh backlog, and dispatch-sim's
    CPU seconds meanwhile."""
    payload = args.calls * (args.kib * 1024 + 70)  # audio plus a call frame, roughly
    site = tempfile.mkdtemp(dir=work)
    captures, spool = os.path.join(site, "captures"), os.path.join(site, "spool")
    os.makedirs(captures)
    stage_backlog(spool, args.calls, args.kib)
    dispatch.reset()
    agent = Agent(build, site, dispatch.address, captures, spool)
    before = cpu_seconds(dispatch.proc.pid)
    wait_for(lambda: dispatch.count() >= args.calls, 600, "the agent's drain")
    rate = payload * (args.calls - 1) / args.calls / dispatch.span() / 1e6
    used = cpu_seconds(dispatch.proc.pid) - before
    agent.stop()
    shutil.rmtree(site)
    return rate, used


def drain(args, work):
    node_client = os.path.join(HERE, "ws_client.mjs")
    payload = args.calls * (args.kib * 1024 + 70)
    agent_rates, ws_rates, other_rates, agent_cpu, ws_cpu = [], [], [], [], []
    dispatch = Dispatch(args.build)
    try:
        port = dispatch.address.rsplit(":", 1)[1]
        for _ in range(args.rounds):
            rate, used = agent_drain_rate(args, work, args.build, dispatch)
            agent_rates.append(rate)
            agent_cpu.append(used)
            if args.other_build:
                other_rates.append(agent_drain_rate(args, work, args.other_build, dispatch)[0])
            dispatch.reset()
            before = cpu_seconds(dispatch.proc.pid)
            subprocess.run(["node", node_client, port, str(args.calls), str(args.kib)],
                           check=True, timeout=600)
            wait_for(lambda: dispatch.count() >= args.calls, 60, "the ws client's calls")
            ws_rates.append(payload * (args.calls - 1) / args.calls / dispatch.span() / 1e6)
            ws_cpu.append(cpu_seconds(dispatch.proc.pid) - before)
    finally:
        dispatch.stop()
    ratios = [a / w for a, w in zip(agent_rates, ws_rates)]
    print(f"drain of {args.calls} calls of {args.kib} KiB to dispatch-sim: "
          f"agent {statistics.median(agent_rates):.0f} MB/s, "
          f"ws client {statistics.median(ws_rates):.0f} MB/s (medians of {args.rounds})")
    print("per round, agent: " + ", ".join(f"{r:.0f}" for r in agent_rates) +
          "; ws client: " + ", ".join(f"{r:.0f}" for r in ws_rates) + " MB/s")
    print(f"ratio agent/ws client: {statistics.median(ratios):.2f} (median of per-round ratios)")
    print(f"dispatch-sim's CPU per drain: {statistics.median(agent_cpu):.2f} s receiving the "
          f"agent's calls, {statistics.median(ws_cpu):.2f} s the ws client's")
    if other_rates:
        print(f"agent of {args.other_build}: {statistics.median(other_rates):.0f} MB/s; per round: "
              + ", ".join(f"{r:.0f}" for r in other_rates))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("figure", choices=["idle", "rss", "drain"])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--warmup", type=float, default=20)
    parser.add_argument("--flushes", action="store_true")
    parser.add_argument("--sidecars", type=int, default=100000)
    parser.add_argument("--dirs", type=int, default=100)
    parser.add_argument("--backlogs", default="100,1000")
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--kib", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--other-build", help="drain: alternate with this build's agent too")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="corvane-agent-figures-")
    try:
        {"idle": idle, "rss": rss, "drain": drain}[args.figure](args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
