"""The agent under a supervisor that restarts it as the service manager would
(after a failure and after exit 75, a short delay; an executable that cannot
be started is tried again after the same delay), the site's clock, and the
agent's configuration (a small spool budget, each pruning mode in turn, and
self-update from the soak's release server when the update faults run).

Every line the agent writes is stamped with the real time as it arrives and
put in the journal."""

import json
import os
import signal
import subprocess
import threading
import time

FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"
RESTART_DELAY = 1.0
# A stop lets a dial under way end first, within the dial's own bounds (20 s
# to open the connection, 30 s for the ready reply), so a stop may take 50 s.
STOP_BOUND = 60.0
PRUNE_MODES = ["never", "processed", "age"]
ROOMY = 4_000_000


class SiteClock:
    """The site's clock: the real one plus an offset, which the agent reads
    through libfaketime (re-read at every call) and the recorder's file times
    follow."""

    def __init__(self, path, journal):
        self.path = path
        self.journal = journal
        self.offset = 0
        self.set(0, quiet=True)

    def now(self):
        return time.time() + self.offset

    def set(self, offset, quiet=False):
        self.offset = int(offset)
        tmp = self.path + ".partial"
        with open(tmp, "w") as f:
            f.write(f"{self.offset:+d}\n")
        os.replace(tmp, self.path)
        if not quiet:
            self.journal.add("clock", "set", offset=self.offset)


def parse_line(line):
    """The key=value pairs of one log line (quoted values unescaped)."""
    out, i, n = {}, 0, len(line)
    while i < n:
        while i < n and line[i] == " ":
            i += 1
        eq = line.find("=", i)
        if eq < 0:
            break
        key = line[i:eq]
        i = eq + 1
        if i < n and line[i] == '"':
            i += 1
            val = []
            while i < n and line[i] != '"':
                if line[i] == "\\" and i + 1 < n:
                    i += 1
                    val.append({"n": "\n", "t": "\t", '"': '"', "\\": "\\"}.get(line[i], "\\" + line[i]))
                else:
                    val.append(line[i])
                i += 1
            i += 1
            out[key] = "".join(val)
        else:
            sp = line.find(" ", i)
            sp = n if sp < 0 else sp
            out[key] = line[i:sp]
            i = sp
    return out


class Supervisor:
    def __init__(self, journal, work, exe, shim, peer_url, key, budget, releases=None):
        self.journal = journal
        self.work = work
        # With releases, the agent runs from the installation folder it
        # updates, and the service manager starts whatever stands there.
        self.releases = releases
        self.exe = releases.exe if releases else exe
        self.shim = shim
        self.peer_url = peer_url
        self.key = key
        self.budget = budget
        self.clock = SiteClock(os.path.join(work, "faketime"), journal)
        self.config = os.path.join(work, "config.json")
        self.captures = os.path.join(work, "captures")
        self.spool = os.path.join(work, "spool")
        self.tmp = os.path.join(work, "tmp")
        os.makedirs(self.captures, exist_ok=True)
        os.makedirs(self.tmp, exist_ok=True)
        self.fault = ""
        self.extra_env = {}
        self.runs = 0
        self.proc = None
        self.spawn_failed_at = None  # the last start that could not be made
        self.lock = threading.RLock()
        self.wanted = True  # the service is meant to be running
        self.asked_stop = False
        self.stopping = False
        self.mode_index = 0
        self.roomy = False
        self.tight = False  # the small budget at every start, whatever the turn
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.children = []

    # -- configuration and environment -----------------------------------------

    def write_config(self):
        mode = PRUNE_MODES[self.mode_index % len(PRUNE_MODES)]
        # Every other start gets a small budget, which calls awaiting
        # confirmation fill; the others room for an ordinary backlog.
        small = self.tight or self.mode_index % 2 == 0
        budget = self.budget if small and not self.roomy else ROOMY
        cfg = {"dispatchCenterId": self.key, "sourceId": "soak-site",
               "destinationUrl": self.peer_url, "capturesDir": self.captures,
               "spoolDir": self.spool, "maxSpoolBytes": budget,
               "pruneCaptures": mode, "backfillHours": 2, "autoUpdate": False}
        if self.releases:
            cfg["autoUpdate"] = True
            cfg["updateBaseUrl"] = self.releases.url()
        if mode == "age":
            cfg["pruneAfterDays"] = 14
        self.config_text = json.dumps(cfg)
        with open(self.config + ".partial", "w") as f:
            f.write(self.config_text)
        os.replace(self.config + ".partial", self.config)
        return mode

    def env(self):
        env = dict(os.environ)
        env.update({"TZ": "UTC", "TMPDIR": self.tmp,
                    "LD_PRELOAD": FAKETIME + ":" + self.shim,
                    "FAKETIME_TIMESTAMP_FILE": self.clock.path, "FAKETIME_NO_CACHE": "1",
                    "FAKETIME_DONT_FAKE_MONOTONIC": "1", "CORVANE_FAULT": self.fault})
        if self.releases:
            env["CORVANE_PROBATION_SECONDS"] = str(self.releases.probation)
        env.update(self.extra_env)
        return env

    # -- one agent process ------------------------------------------------------

    def spawn(self, role="agent"):
        """(process, run), or (None, run) when the executable would not start."""
        with self.lock:
            self.runs += 1
            run = self.runs
        log = open(os.path.join(self.work, f"agent-{run}.log"), "wb")
        try:
            proc = subprocess.Popen([self.exe, "--config", self.config], env=self.env(),
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.PIPE,
                                    start_new_session=True)
        except OSError as e:
            log.close()
            if role == "agent":
                self.spawn_failed_at = time.time()
            self.journal.add("agent", "spawn-failed", run=run, role=role, err=str(e))
            return None, run
        if role == "agent":
            self.spawn_failed_at = None
        self.children.append(proc)
        self.journal.add("agent", "start", run=run, pid=proc.pid, role=role, fault=self.fault,
                         clock=self.clock.offset, mode=self.mode_name(), config=self.config_text)
        threading.Thread(target=self._read, args=(proc, run, log, role), daemon=True).start()
        return proc, run

    def dump_stacks(self, pid, run):
        """Where every thread of a process that would not stop is waiting,
        written beside its log: a hang is mended from this, not from the
        log's last line. Empty when gdb is not there."""
        path = os.path.join(self.work, f"agent-{run}.stacks.txt")
        try:
            with open(path, "wb") as out:
                subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"],
                               stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                               timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            return ""
        return path

    def mode_name(self):
        return PRUNE_MODES[self.mode_index % len(PRUNE_MODES)]

    def _read(self, proc, run, log, role):
        for raw in proc.stderr:
            log.write(raw)
            log.flush()
            line = raw.decode("utf-8", "replace").rstrip("\n")
            fields = parse_line(line)
            self.journal.add("log", fields.get("level", "?"), run=run, role=role,
                             msg=fields.get("msg", line), fields=fields, line=line)
        log.close()

    def start(self):
        self.write_config()
        with self.lock:
            self.proc, self.run = self.spawn()
        self.thread.start()

    def _watch(self):
        while not self.stopping:
            with self.lock:
                proc = self.proc
                if proc is None and self.spawn_failed_at is not None and self.wanted and \
                        time.time() - self.spawn_failed_at >= RESTART_DELAY:
                    self.proc, self.run = self.spawn()
                    continue
            if proc is None:
                time.sleep(0.05)
                continue
            code = proc.poll()
            if code is None:
                time.sleep(0.05)
                continue
            with self.lock:
                if proc is not self.proc:
                    continue
                asked, self.asked_stop = self.asked_stop, False
                self.journal.add("agent", "exit", run=self.run, pid=proc.pid, code=code,
                                 asked=asked)
                if code == 0 and not asked:
                    # Restart=on-failure would leave the site without an agent.
                    self.journal.add("agent", "dark", run=self.run,
                                     why="the agent ended with 0 without being asked to stop")
                self.proc = None
                if self.stopping or not self.wanted:
                    continue
            time.sleep(RESTART_DELAY)
            with self.lock:
                if self.proc is None and self.wanted and not self.stopping:
                    self.mode_index += 1
                    self.write_config()
                    self.proc, self.run = self.spawn()

    # -- what faults do to it ----------------------------------------------------

    def alive(self):
        with self.lock:
            return self.proc is not None and self.proc.poll() is None

    def kill9(self):
        with self.lock:
            if self.proc is not None and self.proc.poll() is None:
                self.journal.add("fault", "kill-9", run=self.run, pid=self.proc.pid)
                os.kill(self.proc.pid, signal.SIGKILL)

    def stop(self, then=None, restart=True):
        """SIGTERM, as a stop of the service; waits for the end; `then` runs
        while it is stopped; the supervisor starts it again afterwards unless
        `restart` is false."""
        with self.lock:
            proc = self.proc
            self.wanted = False
            # The soak holds the agent stopped on purpose from here until the
            # restart below: the site is not dark by the agent's doing.
            self.journal.add("agent", "hold", run=self.run)
            if proc is not None and proc.poll() is None:
                self.asked_stop = True
                self.journal.add("fault", "sigterm", run=self.run, pid=proc.pid)
                proc.send_signal(signal.SIGTERM)
        if proc is not None:
            try:
                proc.wait(STOP_BOUND)
            except subprocess.TimeoutExpired:
                self.journal.add("agent", "dark", run=self.run,
                                 why=f"the agent did not end within {STOP_BOUND:.0f} s of SIGTERM",
                                 stacks=self.dump_stacks(proc.pid, self.run))
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait()
        deadline = time.time() + 5
        while time.time() < deadline:
            with self.lock:
                if self.proc is None:
                    break
            time.sleep(0.02)
        if then is not None:
            then()
        if not restart:
            return
        with self.lock:
            self.wanted = True
            self.journal.add("agent", "release", run=self.run)
            if self.proc is None and not self.stopping:
                self.mode_index += 1
                self.write_config()
                self.proc, self.run = self.spawn()

    def shutdown(self):
        self.stopping = True
        for proc in self.children:
            if proc.poll() is None:
                try:
                    proc.send_signal(signal.SIGTERM)
                    proc.wait(5)
                except (subprocess.TimeoutExpired, OSError):
                    try:
                        proc.kill()
                    except OSError:
                        pass
                    proc.wait()
