"""q418d against simulated machines, for the end-to-end tests of the API and
of the shop page: the simulators on pseudo-terminals, the service and its
log, waiting for a condition, and running the cases one after another."""
import os
import re
import signal
import subprocess
import threading
import time
import traceback


class Fail(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Fail(what)


def wait_for(predicate, what, timeout=60.0, tolerate=()):
    """The predicate's first true value; Fail after timeout. Exceptions of
    the types in `tolerate` (a page element replaced meanwhile) count as
    not yet."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            value = predicate()
        except tolerate as e:
            value, last = None, e
        if value:
            return value
        time.sleep(0.05)
    raise Fail("timed out waiting for " + what + (" (%s)" % last if last else ""))


class SimulatedMachine:
    """q418sim with these files (names are the device's ISO 8859-1 bytes,
    as the simulator takes a file's name) on a pty of its own."""

    def __init__(self, program, work, name, files, *extra):
        self.name = name
        self.folder = os.path.join(work, "device-" + name)
        os.makedirs(self.folder)
        for fname, data in files.items():
            with open(os.path.join(os.fsencode(self.folder), fname.encode("latin-1")), "wb") as f:
                f.write(data)
        self.p = subprocess.Popen([program, "--folder", self.folder, "--size", "64",
                                   "--handshake-interval", "50"] + list(extra),
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.device = self.p.stdout.readline().strip()

    def stop(self):
        self.p.send_signal(signal.SIGINT)
        try:
            self.p.wait(5)
        except subprocess.TimeoutExpired:
            self.p.kill()


class Q418d:
    """The service on a settings file; its address from its log line
    "listening on http(s)://HOST:PORT/", every log line kept. `users`
    ({name: (role, password)}) are made with q418d's own adduser before it
    starts; by default one supervisor, "admin", whose API token `bearer`
    the tests' plain requests carry."""

    DEFAULT_USERS = {"admin": ("supervisor", "admin-password-1")}

    def __init__(self, program, ini, work, users=None, start=True):
        self.program = program
        self.ini = ini
        self.log = []
        self.address = None
        self.scheme = None
        self.env = dict(os.environ, HOME=work, GIT_CONFIG_NOSYSTEM="1", XDG_STATE_HOME=os.path.join(work, "state"))
        self.users = dict(self.DEFAULT_USERS if users is None else users)
        self.tokens = {}
        for name, (role, password) in self.users.items():
            self.command("adduser", name, "--role", role, "--password-stdin", input=password + "\n")
        self.bearer = self.token(next(iter(self.users))) if self.users else None
        self.p = None
        if start:
            self.start()

    def start(self):
        self.log = []
        self.address = None
        self.p = subprocess.Popen([self.program, "--settings", self.ini], stderr=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, text=True, env=self.env)
        threading.Thread(target=self._read, daemon=True).start()
        wait_for(lambda: self.address or self.p.poll() is not None, "the service's listening line", 20)
        check(self.address, "q418d exited (%s): %s" % (self.p.returncode, "\n".join(self.log[-5:])))

    def command(self, *words, input=None, expect=0):
        """q418d --settings INI WORDS... (an account or audit command); its
        CompletedProcess, Fail unless it exits with `expect`."""
        r = subprocess.run([self.program, "--settings", self.ini] + list(words), input=input, text=True,
                           capture_output=True, env=self.env, timeout=60)
        if expect is not None:
            check(r.returncode == expect, "q418d %s: exit %d, expected %d: %s" %
                  (" ".join(words), r.returncode, expect, r.stderr.strip()))
        return r

    def token(self, user):
        """An API token of this user (made once, by q418d token)."""
        if user not in self.tokens:
            out = self.command("token", user).stdout
            m = re.search(r"q418t_\S+", out)
            check(m, "q418d token %s printed no token: %r" % (user, out))
            self.tokens[user] = m.group(0)
        return self.tokens[user]

    def _read(self):
        for line in self.p.stderr:
            self.log.append(line.rstrip("\n"))
            m = re.search(r"listening on (https?)://([^/]+)/", line)
            if m and not self.address:
                self.scheme, self.address = m.group(1), m.group(2)

    def stop(self, sig=signal.SIGTERM):
        """Its exit status; Fail (after killing it) when it does not stop
        within 20 s."""
        if self.p.poll() is None:
            self.p.send_signal(sig)
            try:
                return self.p.wait(20)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
                raise Fail("q418d did not stop within 20 s of SIG%s" % signal.Signals(sig).name)
        return self.p.returncode


def script_arguments(prefix, *more):
    """The end-to-end scripts' command line (--q418d, --sim, --only and
    these more options) and a fresh work folder: (args, work)."""
    import argparse
    import tempfile
    ap = argparse.ArgumentParser()
    ap.add_argument("--q418d", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--only")
    for option in more:
        ap.add_argument(option)
    return ap.parse_args(), tempfile.mkdtemp(prefix=prefix)


def sign_in(address, user, password, host=None):
    """Signs in through the API as the page does: (cookie value, csrf), or
    Fail with the answer's status."""
    import http.client
    import json
    conn = http.client.HTTPConnection(address, timeout=60)
    conn.request("POST", "/api/v1/session", body=json.dumps({"user": user, "password": password}),
                 headers={"Content-Type": "application/json", **({"Host": host} if host else {})})
    r = conn.getresponse()
    body = r.read()
    check(r.status == 200, "sign-in of %s: %d %s" % (user, r.status, body[:200]))
    cookie = re.match(r"q418_session=([^;]*)", r.getheader("Set-Cookie") or "")
    check(cookie, "sign-in of %s set no session cookie" % user)
    conn.close()
    return cookie.group(1), json.loads(body)["csrf"]


def finish(service, sims, work, failures):
    """Stops the service (its log shown when anything failed) and the
    simulators, removes the work folder, exits 1 naming the failures."""
    import shutil
    import sys
    if service and service.p:
        try:
            service.stop(signal.SIGTERM)
        except Fail as e:
            failures.append(str(e))
        if failures:
            print("q418d's log:\n  " + "\n  ".join(service.log[-60:]))
    for s in sims:
        if s:
            s.stop()
    shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("failed: " + ", ".join(failures))
        sys.exit(1)


def run_cases(cases, only=None, on_failure=None):
    """Runs each case (a function) whose name holds `only`, printing "ok" or
    "FAIL" with its time; the names of those that failed."""
    failures = []
    for case in cases:
        if only and only not in case.__name__:
            continue
        t0 = time.monotonic()
        try:
            case()
            print("ok   %s (%.1f s)" % (case.__name__, time.monotonic() - t0), flush=True)
        except Exception as e:
            failures.append(case.__name__)
            print("FAIL %s: %s" % (case.__name__, e), flush=True)
            if not isinstance(e, Fail):
                traceback.print_exc()
            if on_failure:
                on_failure(case)
    return failures
