"""The judge. It reads the recorder's list, the service's records, the agent's
log lines and what the watcher saw in the folders, never the agent's code or
memory, and names every broken rule with the call and the last events that
touched it."""

from recorder import safe_uid

RULES = {
    "R0": "the soak itself broke (a thread of its own failed), so the run proves nothing",
    "R1": "a deliverable capture was neither confirmed by the service nor named in a log line",
    "R2": "a call the service had confirmed (and the agent had archived) was sent again",
    "R3": "a call was sent twice on one connection (no connection end or agent stop between)",
    "R4": "the pruner deleted a capture before its call was confirmed",
    "R5": "a loss line names a call that was not being lost",
    "R6": "the site was left without a working agent",
    "R7": "the status report's queue figures differ from the folders at a quiet point",
    "R8": "an installed release ended neither confirmed nor rolled back",
}

# Lines that name a call while it is still being retried: they do not tell the
# site that the call will not arrive.
TRANSIENT = ("send failed, will retry on reconnect", "connection ended", "unknown ack",
             "could not queue a call", "capture is dated in the future",
             "could not build the envelope", "could not mark a call sent",
             "could not release a confirmed call", "could not quarantine",
             "sidecars could not be read")
LOSS = ("DATA IS BEING LOST", "given up")
MARK_SLACK = 2.0


def key_of(event):
    return safe_uid(event.get("uid") or ""), event.get("sha", "")


class Judge:
    def __init__(self, journal, recorder, watcher):
        self.journal = journal
        self.recorder = recorder
        self.watcher = watcher
        self.failures = []

    def fail(self, rule, what, cap=None, uid=None, at=None):
        self.failures.append({"rule": rule, "what": what, "cap": cap, "uid": uid, "at": at})

    def judge(self):
        events = self.journal.all()
        self.calls = [e for e in events if e["source"] == "peer" and e["kind"] == "call"]
        self.acks = [e for e in events if e["source"] == "peer" and e["kind"] == "ack"]
        self.logs = [e for e in events if e["source"] == "log"]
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

    def settled(self, cap):
        return (cap.safe, cap.sha) in self.confirmed or \
            (cap.safe, cap.sha) in self.watcher.archived

    def _named(self, cap):
        names = {cap.uid, cap.safe, cap.sidecar_name()}
        for e in self.logs:
            if e["kind"] not in ("WARN", "ERROR") or e["msg"].startswith(TRANSIENT):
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
            if first is not None and not self._unmarked(key[0], first, e["t"]):
                self.fail("R3", f"{e['uid']} sent twice on connection {e['conn']}",
                          uid=e["uid"], at=e["t"])
            seen[(e["conn"], key)] = e["t"]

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
        for e in self.logs:
            if not any(m in e["msg"] for m in LOSS):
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
                                for t in self.watcher.pending_seen.get(safe, [])):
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
                    e["source"] in ("fault", "agent", "clock"):
                out.append(e)
        return out[-limit:]
