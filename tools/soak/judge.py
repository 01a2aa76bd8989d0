"""The judge. It reads the recorder's list, the service's records, the agent's
log lines, what the watcher saw in the folders and what the installation
folder held at the end, never the agent's code or memory, and names every
broken rule with the call and the last events that touched it."""

from recorder import safe_uid
from releases import BAD
from supervisor import RESTART_DELAY

RULES = {
    "R0": "the soak itself broke (a thread of its own failed), so the run proves nothing",
    "R1": "a deliverable capture was neither confirmed by the service nor named in a log line",
    "R2": "a call the service had confirmed (and the agent had archived) was sent again",
    "R3": "a call was sent twice on one connection (no connection end or agent stop between)",
    "R4": "the pruner deleted a capture before its call was confirmed",
    "R5": "a loss line names a call that was not being lost",
    "R6": "the site was left without a working agent, or without any agent for longer than "
          "the supervisor's delay plus a start",
    "R7": "the status report's queue figures differ from the folders at a quiet point",
    "R8": "an installed release ended neither confirmed nor rolled back",
    "R9": "an update went the wrong way: a release that connected was rolled back, one the "
          "service never answered was confirmed or outlived its probation, or the site did "
          "not end on the newest good release",
}

# Lines that name a call while it is still being retried: they do not tell the
# site that the call will not arrive.
TRANSIENT = ("send failed, will retry on reconnect", "connection ended", "unknown ack",
             "could not queue a call", "capture is dated in the future",
             "could not build the envelope", "could not mark a call sent",
             "could not release a confirmed call", "could not quarantine",
             "sidecars could not be read")
LOSS = ("DATA IS BEING LOST", "given up")
# Said right after a loss line when the drop it announced failed: the call
# stays in the spool, so that loss line tells of no loss.
KEPT_AFTER_ALL = "could not be dropped after all"
MARK_SLACK = 2.0
PULLED_BACK = "the settled record is ahead of the clock"
# How long a start may take, from the process made to its "starting" line or
# its end: with the supervisor's delay, the longest the site may go without
# an agent that is running or being restarted.
START_BOUND = 10.0
# A rollback for time runs the previous executable to prove it, then winds
# the agent down: the time that may pass after the probation is up.
PROBATION_SLACK = 10.0
# The service notes its answer to a hello once the bytes are handed over;
# the agent may log its confirmation first.
READY_SLACK = 1.0
# What may stand beside the executable once every update has ended.
INSTALL_FILES = {"corvane-agent", "corvane-agent.rejected", "update.lock"}
ROLLBACK_LINES = ("this version has started repeatedly without connecting; rolling back",
                  "this version has not connected within its probation; rolling back")


def key_of(event):
    return safe_uid(event.get("uid") or ""), event.get("sha", "")


class Updates:
    """What the agent's log lines and the service's handshakes say became of
    every release the agent installed: each install, from its "update
    installed" line, ends confirmed (a confirmation line of its version),
    rolled back (a rollback line of its version and the stop that names the
    version returned to) or replaced by a later install over it."""

    def __init__(self, events):
        self.version_of = {}  # run -> the version its "starting" line gave
        self.installs = []
        self.ready = {}  # version -> times the service answered its hello
        self.connected = {}  # version -> times a run of it logged "connected"
        self.published = []  # (time, tag)
        self.folder = None  # what the installation folder held at the end
        self.failed_rollbacks = []
        rolling = {}  # run -> (version, why) of its rollback line
        for e in events:
            if e["source"] == "peer" and e["kind"] == "ready":
                self.ready.setdefault(e.get("version"), []).append(e["t"])
            elif e["source"] == "release" and e["kind"] == "published":
                self.published.append((e["t"], e["tag"]))
            elif e["source"] == "watch" and e["kind"] == "install-folder":
                self.folder = e
            if e["source"] != "log":
                continue
            msg, f, run = e["msg"], e["fields"], e["run"]
            if msg == "starting" and e["role"] == "agent":
                self.version_of[run] = f.get("version")
            elif msg == "connected":
                self.connected.setdefault(self.version_of.get(run), []).append(e["t"])
            elif msg == "update installed, restarting":
                for old in self.open():
                    self._end(old, "replaced", e)
                self.installs.append({"t": e["t"], "run": run, "from": f.get("from"),
                                      "to": f.get("to"), "end": None, "how": None})
            elif msg == "running a new version that has not connected yet" and \
                    not self.open(f.get("version")):
                # A kill between the swap and its line leaves an install the
                # log never announced; its first start tells of it.
                self.installs.append({"t": e["t"], "run": run, "from": "?",
                                      "to": f.get("version"), "end": None, "how": None})
            elif msg == "update confirmed working":
                for inst in self.open(f.get("version")):
                    self._end(inst, "confirmed", e)
            elif msg in ROLLBACK_LINES:
                why = "probation" if "probation" in msg else "starts"
                rolling[run] = (f.get("version"), why)
            elif msg.endswith("cannot roll back") or msg.startswith("could not move the failing") \
                    or msg.startswith("could not restore the previous"):
                self.failed_rollbacks.append(e)
            elif msg == "stopping so the service manager can start the new binary" and \
                    f.get("reason", "").startswith("rolled back to ") and run in rolling:
                version, why = rolling.pop(run)
                for inst in self.open(version):
                    self._end(inst, "rolled back", e, why=why)

    def open(self, version=None):
        return [i for i in self.installs
                if i["end"] is None and (version is None or i["to"] == version)]

    @staticmethod
    def _end(inst, how, event, why=None):
        inst.update(end=event["t"], how=how, end_run=event["run"], why=why)

    def good(self):
        """The newest release published that the service takes."""
        good = [tag for _, tag in self.published if tag != BAD]
        return good[-1] if good else None

    def settled(self):
        """Every release published has gone in, none is still on probation,
        and the running version is the newest good one."""
        installed = {i["to"] for i in self.installs}
        runs = sorted(self.version_of)
        return not self.open() and \
            all(tag in installed for _, tag in self.published[1:]) and \
            bool(runs) and self.version_of[runs[-1]] == self.good()

    def describe(self, rel):
        parts = []
        for i in self.installs:
            end = "still open" if i["end"] is None else \
                f"{i['how']} +{rel(i['end']):.1f}s" + (f" ({i['why']})" if i.get("why") else "")
            parts.append(f"{i['from']}->{i['to']} installed +{rel(i['t']):.1f}s, {end}")
        return "; ".join(parts) or "nothing installed"


class Judge:
    def __init__(self, journal, recorder, watcher, probation=None):
        self.journal = journal
        self.recorder = recorder
        self.watcher = watcher
        # Seconds of probation the agent was given; None when no update
        # faults ran.
        self.probation = probation
        self.failures = []

    def fail(self, rule, what, cap=None, uid=None, at=None):
        self.failures.append({"rule": rule, "what": what, "cap": cap, "uid": uid, "at": at})

    def judge(self):
        events = self.journal.all()
        self.calls = [e for e in events if e["source"] == "peer" and e["kind"] == "call"]
        self.acks = [e for e in events if e["source"] == "peer" and e["kind"] == "ack"]
        self.logs = [e for e in events if e["source"] == "log"]
        self.faults = [e for e in events if e["source"] == "fault"]
        self.agent_events = [e for e in events if e["source"] == "agent"]
        self.opened = {e["conn"]: e["t"] for e in events
                       if e["source"] == "peer" and e["kind"] == "open"}
        self.taken_back = self._taken_back()
        self.removed = {}
        for e in events:
            if e["source"] == "fault" and e["kind"] in ("spool-remove-pending", "spool-remove-sent"):
                self.removed.setdefault(e["safe"], []).append(e["t"])
        self.confirmed = self._confirmed()
        self._r1_delivered_or_named()
        self._r2_r3_duplicates()
        self._r4_pruned(events)
        self._r5_loss_lines()
        self._r6_dark(events)
        self._r7_status(events)
        self._r6_without_agent(events)
        if self.probation is not None:
            self.updates = Updates(events)
            self._r8_ended(events)
            self._r9_outcome(events)
        for e in events:
            if e["source"] == "soak" and e["kind"] == "error":
                self.fail("R0", e["err"], at=e["t"])
        return self.failures

    def _confirmed(self):
        """(safe uid, sha) -> (when, type): the service's last word on that
        recording, an acknowledgement other than "accepted" written on the
        connection that carried it, after it (in the order the calls came)."""
        out = {}
        waiting = {}
        for e in sorted(self.calls + self.acks, key=lambda e: e["t"]):
            key = (e["conn"], safe_uid(e["uid"] or ""))
            if e["kind"] == "call":
                waiting.setdefault(key, []).append(e["sha"])
            elif e["type"] in ("processed", "rejected", "skipped") and waiting.get(key):
                sha = waiting[key].pop(0)
                out.setdefault((key[1], sha), (e["t"], e["type"]))
        return out

    def _taken_back(self):
        """Indexes into self.logs of loss lines whose drop failed: the next
        line of the same process names the same uid and says the call stays."""
        out = set()
        for i, e in enumerate(self.logs):
            if "DATA IS BEING LOST" not in e["msg"]:
                continue
            after = next((n for n in self.logs[i + 1:]
                          if (n["run"], n.get("role")) == (e["run"], e.get("role"))), None)
            if after is not None and KEPT_AFTER_ALL in after["msg"] and \
                    after["fields"].get("uid") == e["fields"].get("uid"):
                out.add(i)
        return out

    def settled(self, cap):
        return (cap.safe, cap.sha) in self.confirmed or \
            (cap.safe, cap.sha) in self.watcher.archived

    def _named(self, cap):
        names = {cap.uid, cap.safe, cap.sidecar_name()}
        for i, e in enumerate(self.logs):
            if e["kind"] not in ("WARN", "ERROR") or e["msg"].startswith(TRANSIENT) or \
                    KEPT_AFTER_ALL in e["msg"] or i in self.taken_back:
                continue
            if any(n and n in e["line"] for n in names):
                return e
        return None

    def _r1_delivered_or_named(self):
        for cap in self.recorder.list:
            if not cap.done or not cap.deliverable:
                continue
            if self.settled(cap) or cap.safe in self.removed:
                continue
            if self._named(cap):
                continue
            self.fail("R1", f"{cap.describe()} was never confirmed and no line names it",
                      cap=cap, uid=cap.uid)

    def _r2_r3_duplicates(self):
        seen = {}
        for e in sorted(self.calls, key=lambda e: e["t"]):
            key = key_of(e)
            archived = self.watcher.archived.get(key)
            if archived is not None and e["t"] > archived:
                self.fail("R2", f"{e['uid']} sent again on connection {e['conn']}, "
                          f"{e['t'] - archived:.1f} s after it was seen archived", uid=e["uid"],
                          at=e["t"])
            first = seen.get((e["conn"], key))
            if first is not None and not self._unmarked(key[0], first, e["t"]) and \
                    not self._moved_back(key[0], self.opened.get(e["conn"], first), e["t"]):
                self.fail("R3", f"{e['uid']} sent twice on connection {e['conn']}",
                          uid=e["uid"], at=e["t"])
            seen[(e["conn"], key)] = e["t"]

    def _looked_at_again(self, since, until):
        """A watermark pulled back (the clock had been wrong) has the agent
        look at its captures again; one whose call the site removed from the
        spool is staged anew, and may be dropped for room at once, between
        two looks of the watcher."""
        return any(e["kind"] == "WARN" and e["msg"].startswith(PULLED_BACK) and
                   since <= e["t"] <= until for e in self.logs)

    def _restarted(self, since, until):
        """A start counts the spool afresh from its folders, so a loss line
        after it names files that are there: the capture of a call the site
        removed, staged anew once a kill had lost its ledger mark, and
        dropped for room between two looks of the watcher (seed 1787240081,
        on 2027-01-05)."""
        return any(e["kind"] == "start" and e.get("role") == "agent" and since < e["t"] < until
                   for e in self.agent_events)

    def _moved_back(self, safe, since, until):
        """The site moved the call from "sent" back to "pending" by hand: it
        is waiting again, and the agent sends it again on the same
        connection, as asked. "sent" holds only calls sent on the connection
        under way (the agent reclaims it at every start and connection end),
        so a move since the connection opened counts, also one made before
        the service read the first send (seed 1787240081: a slow link read it
        11 s after the move)."""
        return any(e["kind"] == "spool-sent-to-pending" and e.get("safe") == safe and
                   since - MARK_SLACK <= e["t"] <= until for e in self.faults)

    def _unmarked(self, safe, since, until):
        """The agent said it could not record the call as sent, and the
        design sends such a call again at the next drain. The agent logs it
        once its write is done, which can be before the service has read the
        call, hence the slack."""
        return any(e["kind"] == "ERROR" and e["msg"] == "could not mark a call sent" and
                   since - MARK_SLACK <= e["t"] <= until and safe in e["line"]
                   for e in self.logs)

    def _r4_pruned(self, events):
        for e in events:
            if e["source"] != "watch" or e["kind"] != "capture-gone":
                continue
            cap = self.recorder.list[e["cap"] - 1]
            if not cap.deliverable:
                continue
            archived = self.watcher.archived.get((cap.safe, cap.sha))
            answer = self.confirmed.get((cap.safe, cap.sha))
            if archived is not None and archived <= e["t"]:
                continue
            if answer is not None and answer[1] == "processed" and answer[0] <= e["t"]:
                continue
            self.fail("R4", f"{cap.describe()} was deleted from the captures folder "
                      "before the service confirmed its recording", cap=cap, uid=cap.uid,
                      at=e["t"])

    def _r5_loss_lines(self):
        by_safe = {}
        by_name = {}
        for cap in self.recorder.list:
            by_safe.setdefault(cap.safe, []).append(cap)
            by_name[cap.sidecar_name()] = cap
        for i, e in enumerate(self.logs):
            if not any(m in e["msg"] for m in LOSS) or i in self.taken_back:
                continue
            fields = e["fields"]
            caps = []
            path = fields.get("path", "")
            if path:
                caps = [c for n, c in by_name.items() if path.endswith(n)]
            elif fields.get("uid"):
                caps = by_safe.get(safe_uid(fields["uid"]), [])
            safe = caps[0].safe if caps else safe_uid(fields.get("uid", ""))
            if caps and all(self.watcher.archived.get((c.safe, c.sha), e["t"] + 1) < e["t"]
                            for c in caps):
                self.fail("R5", f"\"{e['msg']}\" names {safe}, which the agent had archived "
                          "after the service confirmed it", uid=caps[0].uid, at=e["t"])
                continue
            gone = [t for t in self.removed.get(safe, []) if t < e["t"]]
            if gone and not any(max(gone) < t < e["t"]
                                for t in self.watcher.pending_seen.get(safe, [])) \
                    and not self._looked_at_again(max(gone), e["t"]) \
                    and not self._restarted(max(gone), e["t"]):
                self.fail("R5", f"\"{e['msg']}\" names {safe}, whose files were removed "
                          "from the spool by hand before it", uid=safe, at=e["t"])

    def _r6_dark(self, events):
        quick_failures = 0
        for e in events:
            if e["source"] != "agent":
                continue
            if e["kind"] == "dark":
                self.fail("R6", e["why"] + f" (run {e['run']})", at=e["t"])
            elif e["kind"] == "second-exit" and e["code"] != 2:
                self.fail("R6", f"a second agent on the spool was not refused (run {e['run']}, "
                          f"exit {e['code']})", at=e["t"])
            elif e["kind"] == "exit":
                started = next((s["t"] for s in events if s["source"] == "agent" and
                                s["kind"] == "start" and s["run"] == e["run"]), e["t"])
                fault = next((s["fault"] for s in events if s["source"] == "agent" and
                              s["kind"] == "start" and s["run"] == e["run"]), "")
                if e["code"] not in (0, 75, -9) and e["t"] - started < 10 and not fault and \
                        not self._captures_away_near(events, e["t"]):
                    quick_failures += 1
                    if quick_failures == 4:
                        self.fail("R6", f"the agent failed at start four times in a row "
                                  f"(last: run {e['run']}, exit {e['code']})", at=e["t"])
                else:
                    quick_failures = 0

    def _r6_without_agent(self, events):
        """From an agent's end not asked for, the next start must log
        "starting" or end (the supervisor keeps restarting it) within the
        supervisor's delay plus a start; the soak's own stops do not count."""
        bound = RESTART_DELAY + START_BOUND
        since, why, held = None, "", False
        last = events[-1]["t"] if events else 0
        for e in events:
            src, kind = e["source"], e["kind"]
            if src == "agent" and kind == "hold":
                if since is not None and e["t"] - since > bound:
                    self.fail("R6", f"no agent was running for {e['t'] - since:.1f} s after "
                              f"{why}, until the soak stopped it", at=e["t"])
                since, held = None, True
            elif src == "agent" and kind == "release":
                since, why, held = e["t"], "the soak started it again", False
            elif src == "agent" and kind == "exit" and not e["asked"] and not held:
                if since is not None and e["t"] - since > bound:
                    self.fail("R6", f"no agent started for {e['t'] - since:.1f} s after {why}; "
                              f"run {e['run']} then ended with {e['code']} before starting",
                              at=e["t"])
                since, why = e["t"], f"run {e['run']} ended with {e['code']}"
            elif src == "log" and e["msg"] == "starting" and e["role"] == "agent":
                if since is not None and e["t"] - since > bound:
                    self.fail("R6", f"no agent was running for {e['t'] - since:.1f} s after "
                              f"{why} (run {e['run']} started at last; the bound is "
                              f"{bound:g} s)", at=e["t"])
                since = None
        if since is not None and last - since > bound:
            self.fail("R6", f"no agent was running for the last {last - since:.1f} s, "
                      f"since {why}", at=since)

    def _r8_ended(self, events):
        up = self.updates
        for inst in up.open():
            self.fail("R8", f"{inst['to']} installed over {inst['from']} by run {inst['run']} "
                      "was neither confirmed nor rolled back", at=inst["t"])
        for e in up.failed_rollbacks:
            self.fail("R8", f"a rollback failed: {e['line'][:300]}", at=e["t"])
        folder = up.folder
        if folder is None:
            self.fail("R8", "the installation folder was not read at the end")
            return
        if folder["record"]:
            self.fail("R8", "the update record still stands at the end: " +
                      " ".join(folder["record"].split())[:300], at=folder["t"])
        extra = sorted(set(folder["files"]) - INSTALL_FILES)
        if extra:
            self.fail("R8", f"the installation folder holds {', '.join(extra)} at the end",
                      at=folder["t"])

    def _r9_outcome(self, events):
        up = self.updates
        for inst in up.installs:
            to, start, end = inst["to"], inst["t"], inst["end"] or float("inf")
            if inst["how"] == "confirmed" and \
                    not any(start < t <= end + READY_SLACK for t in up.ready.get(to, [])):
                self.fail("R9", f"{to} was confirmed at +{self.journal.rel(end):.1f}s though "
                          "the service never answered a hello of that version", at=end)
            if inst["how"] == "rolled back" and \
                    any(start < t < end for t in up.connected.get(to, [])):
                self.fail("R9", f"{to} was rolled back at +{self.journal.rel(end):.1f}s though "
                          "a run of it had connected", at=end)
            self._r9_probation(events, inst)
        folder = up.folder
        good = up.good()
        if folder is not None and good is not None and folder["exe"] != good:
            self.fail("R9", f"the installation holds {folder['exe']} at the end, not {good}, the "
                      f"newest good release ({up.describe(self.journal.rel)})", at=folder["t"])
        installed = {i["to"] for i in up.installs}
        for t, tag in up.published[1:]:
            if tag not in installed:
                self.fail("R9", f"{tag}, published at +{self.journal.rel(t):.1f}s, was never "
                          "installed", at=t)

    def _r9_probation(self, events, inst):
        """Each run of a version on probation connects, is rolled back or
        ends within the probation time (the bound starts again with each
        run)."""
        to, start, end = inst["to"], inst["t"], inst["end"] or float("inf")
        over = self.probation + PROBATION_SLACK
        exits = {e["run"]: e["t"] for e in events
                 if e["source"] == "agent" and e["kind"] == "exit"}
        for e in events:
            if e["source"] != "agent" or e["kind"] != "start" or e["role"] != "agent" or \
                    not start < e["t"] < end or self.updates.version_of.get(e["run"]) != to:
                continue
            lasted = min(exits.get(e["run"], events[-1]["t"]), end) - e["t"]
            if lasted > over:
                self.fail("R9", f"run {e['run']} of {to} stayed on probation for {lasted:.1f} s "
                          f"without connecting; its probation is {self.probation} s", at=e["t"])

    def _captures_away_near(self, events, t):
        """A start that failed because the captures folder was moved away."""
        return any(e["source"] == "fault" and e["kind"] == "begin" and
                   e.get("fault") == "captures-away" and t - 30 < e["t"] <= t + 1
                   for e in events)

    def _r7_status(self, events):
        for e in events:
            if e["source"] == "watch" and e["kind"] == "status-differs":
                self.fail("R7", f"status.json said {e['said']} while the folders held "
                          f"{e['found']} (still for {e['still_for']} s; agent pid {e['pid']})",
                          at=e["t"])

    # -- the report ----------------------------------------------------------------

    def touching(self, failure, limit=12):
        """The last events that touched the failure's call (or its moment)."""
        uid = failure.get("uid")
        safe = safe_uid(uid) if uid else None
        cap = failure.get("cap")
        out = []
        for e in self.journal.all():
            text = str(e)
            if safe and (safe in text or uid in text):
                out.append(e)
            elif cap is not None and e.get("cap") == cap.cid:
                out.append(e)
            elif not safe and failure.get("at") and abs(e["t"] - failure["at"]) < 5 and \
                    e["source"] in ("fault", "agent", "clock", "release"):
                out.append(e)
        return out[-limit:]
