"""The soak's release server: the agent's copies built with the test release
key, a folder laid out by the release tool and served over HTTP on loopback,
and the installation folder the agent updates itself in.

The agent starts as the first copy. The schedule publishes the next version
(which must connect and be confirmed) and a later one that the soak's service
never lets finish a handshake (which must be rolled back within the probation
the soak shortens). Once the agent has installed that bad release it is
withdrawn, as a maker would pull it: the server names the last good release
again, so that it is installed once and not at every check."""

import hashlib
import http.server
import os
import shutil
import subprocess
import threading

FIRST = "v0.1.2"
GOOD = "v0.1.3"
BAD = "v0.1.4"
VERSIONS = (FIRST, GOOD, BAD)
# Whole seconds a freshly installed version may run without a handshake.
PROBATION = 20
RELEASED_AT = "2026-12-01T10:00:00Z"
EXE = "corvane-agent"


def paths(build):
    """Where the copies, the key, the Windows stand-ins and the tool lie."""
    update = os.path.join(build, "tests", "update")
    return {
        "copies": {v: os.path.join(update, v, EXE) for v in VERSIONS},
        "windows": {v: os.path.join(update, "windows-stand-in", f"{v}-test.exe")
                    for v in VERSIONS},
        "key": os.path.join(update, "release-test-key.pem"),
        "tool": os.path.join(build, "tools", "corvane-release", "corvane-release"),
    }


def missing(build):
    """Why the update faults cannot run with this build, or None."""
    p = paths(build)
    needed = list(p["copies"].values()) + list(p["windows"].values()) + [p["key"], p["tool"]]
    absent = [f for f in needed if not os.path.exists(f)]
    if absent:
        return (f"{len(absent)} file(s) missing, first {absent[0]} (build the targets "
                "corvane-agent-v0.1.2 corvane-agent-v0.1.3 corvane-agent-v0.1.4 "
                "corvane-release corvane_windows_stand_ins)")
    with open(p["copies"][FIRST], "rb") as f:
        if b"CORVANE_PROBATION_SECONDS" not in f.read():
            return "the agent copies do not honour CORVANE_PROBATION_SECONDS"
    return None


def frozen(work, path, name):
    """A copy of a built file in the work folder's "built/<name>", its mode
    kept: a rebuild during the run changes neither what runs or is published
    nor how the judge names the installed copy."""
    folder = os.path.join(work, "built", name)
    os.makedirs(folder, exist_ok=True)
    return shutil.copy2(path, folder)


def frozen_paths(work, p):
    """paths() with every file frozen."""
    return {
        "copies": {v: frozen(work, f, v) for v, f in p["copies"].items()},
        "windows": {v: frozen(work, f, "windows") for v, f in p["windows"].items()},
        "key": frozen(work, p["key"], "key"),
        "tool": frozen(work, p["tool"], "tool"),
    }


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Releases:
    def __init__(self, journal, work, build):
        self.journal = journal
        self.paths = frozen_paths(work, paths(build))
        self.root = os.path.join(work, "releases")
        self.install = os.path.join(work, "install")
        self.exe = os.path.join(self.install, EXE)
        self.probation = PROBATION
        os.makedirs(self.root)
        os.makedirs(self.install)
        shutil.copy2(self.paths["copies"][FIRST], self.exe)
        # The version each copy is, by its bytes: how the judge tells what
        # the installation holds.
        self.by_sha = {sha256_of(p): v for v, p in self.paths["copies"].items()}
        self.published = []
        self.good = FIRST  # the newest release that should stay
        self.bad = None
        self.withdrawn = False
        self.lock = threading.Lock()
        root = self.root
        journal_add = journal.add

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                path = os.path.normpath(os.path.join(root, self.path.lstrip("/")))
                try:
                    if not path.startswith(root + os.sep):
                        raise OSError("outside the folder")
                    with open(path, "rb") as f:
                        body = f.read()
                except OSError:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    journal_add("release", "not-found", path=self.path)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    # An agent killed or stopped in the middle of a download.
                    journal_add("release", "download-cut", path=self.path)
                    return
                # Program files only: the manifest is read at every check.
                if "/linux-" in self.path:
                    journal_add("release", "download", path=self.path)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        # What the agent runs is published first, so that its checks find
        # nothing newer until the schedule says so.
        self.publish(FIRST)

    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def publish(self, tag):
        """Lays out `tag` with the release tool, VERSION last."""
        p = self.paths
        cmd = [p["tool"], "publish", "--key", p["key"], "--version", tag, "--out", self.root,
               "--released-at", RELEASED_AT, f"linux/amd64={p['copies'][tag]}",
               f"windows/amd64={p['windows'][tag]}"]
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise RuntimeError(f"publishing {tag} failed: "
                               f"{out.stderr.strip()} {out.stdout.strip()}")
        with self.lock:
            self.published.append(tag)
            if tag == BAD:
                self.bad = tag
            else:
                self.good = tag
        self.journal.add("release", "published", tag=tag)

    def seen(self, event):
        """Journal listener: withdraws the bad release once it went in."""
        if event["source"] != "log" or event["msg"] != "update installed, restarting":
            return
        if event["fields"].get("to") != BAD or self.bad is None:
            return
        with self.lock:
            if self.withdrawn:
                return
            self.withdrawn = True
        # Threads that write the journal call this; the write is a rename.
        threading.Thread(target=self.withdraw, daemon=True).start()

    def withdraw(self):
        tmp = os.path.join(self.root, "VERSION.partial")
        with open(tmp, "w") as f:
            f.write(self.good + "\n")
        os.replace(tmp, os.path.join(self.root, "VERSION"))
        self.journal.add("release", "withdrawn", tag=BAD, now=self.good)

    def folder(self):
        """What the installation folder holds, for the judge."""
        names = sorted(os.listdir(self.install))
        record = None
        try:
            with open(os.path.join(self.install, "update-state.json")) as f:
                record = f.read()
        except OSError:
            pass
        try:
            version = self.by_sha.get(sha256_of(self.exe), "unknown")
        except OSError as e:
            version = f"unreadable: {e}"
        return {"files": names, "record": record, "exe": version}

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
