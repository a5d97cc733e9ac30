#!/usr/bin/python3
"""Who may do what, end to end: the real q418d against simulated machines on
pseudo-terminals, over loopback. Every route asked by every kind of caller
(nobody, a viewer, an operator, a supervisor, a revoked token, a deleted
user's session, an expired session); the CSRF token; the account commands
and what they do to live sessions; sign-in throttling; plain HTTP refused off
loopback; HTTPS with a certificate made here; the audit trail of a whole
session, and after a SIGKILL. One case per function; exits 1 when any
failed, naming each.

usage: access_e2e.py --q418d PATH --sim PATH [--only NAME]"""
import hashlib
import http.client
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import time
import urllib.parse

import websocket

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from service_run import Fail, Q418d, SimulatedMachine, check, finish, run_cases, script_arguments, sign_in, wait_for  # noqa: E402

ARGS = None
WORK = None
SERVICE = None
SIMS = {}
PASSWORDS = {"sup": "supervisor-pw-1", "op": "operator-pw-1", "view": "viewer-pw-1", "carol": "carol-pw-1",
             "gone": "gone-pw-1", "eve": "eve-pw-1"}
ROLES = {"sup": "supervisor", "op": "operator", "view": "viewer", "carol": "operator", "gone": "viewer",
         "eve": "supervisor"}


def request(method, path, body=None, headers=None, address=None):
    """(status, lower-cased headers, body bytes); no credentials but those given."""
    conn = http.client.HTTPConnection(address or SERVICE.address, timeout=120)
    conn.request(method, path, body=body, headers=dict(headers or {}))
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, data


def bearer(user):
    return {"Authorization": "Bearer " + SERVICE.token(user)}


def session_headers(cookie, csrf=None):
    h = {"Cookie": "q418_session=" + cookie}
    if csrf:
        h["X-CSRF-Token"] = csrf
    return h


def audit(**filters):
    query = "&".join("%s=%s" % kv for kv in filters.items())
    status, _, data = request("GET", "/api/v1/audit?" + query, headers=bearer("sup"))
    check(status == 200, "GET /api/v1/audit: %d" % status)
    return json.loads(data)["records"]


def wait_job(job_id, who="sup"):
    def ended():
        s, _, d = request("GET", "/api/v1/jobs/" + job_id, headers=bearer(who))
        j = json.loads(d)
        return j if j["state"] in ("done", "failed", "cancelled") else None
    return wait_for(ended, "job %s to end" % job_id, 300)


# ---- every route x every caller ---------------------------------------------

# (method, path, body, viewer, operator, supervisor); nobody, a revoked token,
# a deleted user's session and an expired session all get what nobody gets:
# 401 from the API (the session's own GET answers anybody), 303 to the
# sign-in page from the page's files.
ROUTES = [
    ("GET", "/api/v1/session", None, 200, 200, 200),
    ("GET", "/api/v1/openapi.json", None, 200, 200, 200),
    ("GET", "/metrics", None, 200, 200, 200),
    ("GET", "/api/v1/machines", None, 200, 200, 200),
    ("GET", "/api/v1/machines/mill-1", None, 200, 200, 200),
    ("GET", "/api/v1/machines/mill-1/files", None, 200, 200, 200),
    ("GET", "/api/v1/machines/mill-1/files/PROG1.Q4I", None, 403, 200, 200),
    ("PUT", "/api/v1/machines/mill-1/files/NEW%d.Q4I?verify=none", b"(NEW)\n", 403, 201, 201),
    ("DELETE", "/api/v1/machines/mill-1/files/DEL%d.Q4I", None, 403, 403, 200),
    ("POST", "/api/v1/machines/mill-1/backup", b"", 403, 202, 202),
    ("POST", "/api/v1/machines/mill-1/compare", b"", 403, 202, 202),
    ("POST", "/api/v1/machines/mill-1/restore", b"", 403, 403, 202),
    ("POST", "/api/v1/machines/lathe/backup", b"", 403, 403, 202),  # lathe: Operators=carol
    ("GET", "/api/v1/machines/mill-1/archive", None, 200, 200, 200),
    ("GET", "/api/v1/machines/mill-1/history", None, 200, 200, 200),
    ("GET", "/api/v1/jobs", None, 200, 200, 200),
    ("GET", "/api/v1/jobs/1", None, 200, 200, 200),
    ("DELETE", "/api/v1/jobs/1", None, 403, 409, 409),  # an ended job: past the gate, refused by the pool
    ("GET", "/api/v1/audit", None, 200, 200, 200),
    ("GET", "/api/v1/audit.csv", None, 200, 200, 200),
    ("GET", "/api/v1/users", None, 403, 403, 200),
    ("GET", "/api/v1/no-such-route", None, 404, 404, 404),
    ("GET", "/", None, 200, 200, 200),
    ("GET", "/machine.html", None, 200, 200, 200),
    ("GET", "/login.html", None, 200, 200, 200),
]

COLUMNS = ("view", "op", "sup")


def nobody_expects(method, path):
    if path == "/api/v1/session" or path == "/login.html":
        return 200
    if not path.startswith("/api/") and path != "/metrics":
        return 303
    return 401


def case_every_route_for_every_caller():
    # The callers who are nobody: a revoked token, a deleted user's session,
    # an expired session (a second service whose sessions end after 2 s).
    revoked = SERVICE.token("eve")
    eve_id = re.match(r"q418t_([^_]+)_", revoked).group(1)
    SERVICE.command("revoke", eve_id)
    gone_cookie, _ = sign_in(SERVICE.address, "gone", PASSWORDS["gone"])
    SERVICE.command("deluser", "gone")
    idle = start_idle_service()
    try:
        expired_cookie, _ = sign_in(idle.address, "view", PASSWORDS["view"])
        time.sleep(3)
        nobodies = {
            "nobody": ({}, None),
            "revoked token": ({"Authorization": "Bearer " + revoked}, None),
            "deleted user's session": (session_headers(gone_cookie), None),
            "expired session": (session_headers(expired_cookie), idle.address),
        }
        wrong = []
        for n, (method, path, body, *expected) in enumerate(ROUTES):
            concrete = path.replace("%d", str(n))
            for who, headers_and_address in nobodies.items():
                headers, address = headers_and_address
                status, h, _ = request(method, concrete, body, headers, address)
                want = nobody_expects(method, path)
                if status != want:
                    wrong.append("%s %s as %s: %d, expected %d" % (method, concrete, who, status, want))
                if status == 303 and h.get("location") != "/login.html?next=" + concrete.replace("?", "%3F"):
                    wrong.append("%s %s as %s: to %s" % (method, concrete, who, h.get("location")))
            for who, want in zip(COLUMNS, expected):
                # A file of its own for each caller that sends or deletes one.
                concrete = path.replace("%d", "%d%s" % (n, who[0].upper()))
                if method == "DELETE" and "DEL" in path:
                    SIMS["mill-1"].plant(concrete.rsplit("/", 1)[1])
                status, _, data = request(method, concrete, body, bearer(who))
                if status != want:
                    wrong.append("%s %s as %s: %d, expected %d: %s" % (method, concrete, who, status, want, data[:120]))
                if status == 403:
                    problem = json.loads(data)
                    if problem.get("needs") not in ("operator", "supervisor"):
                        wrong.append("%s %s as %s: 403 without the role it needs: %s" % (method, concrete, who, problem))
        # carol is lathe's operator; op is an operator elsewhere, a viewer there.
        status, _, _ = request("POST", "/api/v1/machines/lathe/backup", b"", bearer("carol"))
        if status != 202:
            wrong.append("lathe's own operator carol: backup answered %d" % status)
        check(not wrong, "\n  " + "\n  ".join(wrong))
        # The event stream: nobody is refused, a viewer is let in.
        try:
            websocket.create_connection("ws://%s/api/v1/events" % SERVICE.address, timeout=30)
            raise Fail("the event stream let nobody in")
        except websocket.WebSocketBadStatusException as e:
            check(e.status_code == 401, "the event stream answered nobody %d" % e.status_code)
        ws = websocket.create_connection("ws://%s/api/v1/events" % SERVICE.address, timeout=30,
                                         header=["Authorization: Bearer " + SERVICE.token("view")])
        ws.close()
        # A refusal is an act recorded.
        refused = audit(user="view", act="delete")
        check(refused and refused[0]["result"] == "refused" and "supervisor" in refused[0]["error"],
              "the viewer's refused delete is not recorded: %s" % refused[:1])
        session = json.loads(request("GET", "/api/v1/session", headers=session_headers(
            sign_in(SERVICE.address, "op", PASSWORDS["op"])[0]))[2])
        check(session["machineRoles"] == {"lathe": "viewer"}, "op's roles per machine: %s" % session)
    finally:
        idle.stop()


def start_idle_service():
    work = os.path.join(WORK, "idle")
    os.makedirs(work, exist_ok=True)
    ini = os.path.join(work, "q418d.ini")
    with open(ini, "w") as f:
        f.write("[Service]\nListen=127.0.0.1:0\nArchive=%s\nSessionIdle=2 s\n" % os.path.join(work, "archive"))
    return Q418d(ARGS.q418d, ini, work, users={"view": ("viewer", PASSWORDS["view"])})


# ---- the CSRF token and the session's life ---------------------------------

def case_a_change_needs_the_csrf_token():
    cookie, csrf = sign_in(SERVICE.address, "op", PASSWORDS["op"])
    for headers, what in ((session_headers(cookie), "without a token"),
                          (session_headers(cookie, "x" * 43), "with another token"),
                          (dict(session_headers(cookie), Origin="http://evil.example"), "from another site")):
        status, _, data = request("POST", "/api/v1/machines/mill-1/compare", b"", headers)
        check(status == 403 and b"CSRF" in data, "a compare %s: %d %s" % (what, status, data[:120]))
    records = audit(user="op", act="compare")
    check(records[0]["result"] == "refused" and "CSRF" in records[0]["error"], "the refusal is not recorded: %s" % records[:1])
    status, _, data = request("POST", "/api/v1/machines/mill-1/compare", b"", session_headers(cookie, csrf))
    check(status == 202, "a compare with the token: %d %s" % (status, data[:120]))
    wait_job(json.loads(data)["id"])


def case_account_commands_end_live_sessions():
    SERVICE.command("adduser", "dora", "--role", "operator", "--password-stdin", input="dora-pw-1\n")
    SERVICE.command("adduser", "dora", "--role", "viewer", "--password-stdin", input="dora-pw-2\n", expect=65)
    SERVICE.command("adduser", "bad/name", "--role", "viewer", "--password-stdin", input="x-pw-12345\n", expect=65)
    SERVICE.command("adduser", "short", "--role", "viewer", "--password-stdin", input="abc\n", expect=65)
    # Another user (root, say) would leave files the service cannot read:
    # the commands run only as the state folder's owner.
    state = os.path.join(WORK, "state", "q418")
    if os.geteuid() == 0:
        os.chown(state, 65534, 65534)
        try:
            refused = SERVICE.command("users", expect=77)
            check("belongs to" in refused.stderr, "the refusal says: %s" % refused.stderr)
        finally:
            os.chown(state, 0, 0)
    users = SERVICE.command("users").stdout
    check(re.search(r"^dora\s+operator$", users, re.M), "users does not list dora: %r" % users)
    stored = open(os.path.join(WORK, "state", "q418", "accounts")).read()
    check("dora-pw-1" not in stored and "$argon2id$" in stored, "the password is not stored as a hash")
    check(os.stat(os.path.join(WORK, "state", "q418", "accounts")).st_mode & 0o077 == 0, "the accounts file is not 0600")

    cookie, csrf = sign_in(SERVICE.address, "dora", "dora-pw-1")
    check(request("GET", "/api/v1/machines", headers=session_headers(cookie))[0] == 200, "dora's session")
    SERVICE.command("passwd", "dora", "--password-stdin", input="dora-pw-2\n")
    check(request("GET", "/api/v1/machines", headers=session_headers(cookie))[0] == 401,
          "a session outlived its user's password change")
    status, _, _ = request("POST", "/api/v1/session", json.dumps({"user": "dora", "password": "dora-pw-1"}),
                           {"Content-Type": "application/json"})
    check(status == 401, "the old password still signs in: %d" % status)
    cookie, csrf = sign_in(SERVICE.address, "dora", "dora-pw-2")
    SERVICE.command("deluser", "dora")
    check(request("GET", "/api/v1/machines", headers=session_headers(cookie))[0] == 401,
          "a session outlived its deleted user")
    # Recorded under the command line's user, from "local", the account named.
    records = [(r["act"], r["subject"], r["result"], r["address"]) for r in audit()
               if r["act"] in ("adduser", "passwd", "deluser") and r["subject"] == "dora"]
    check(records[:2] == [("deluser", "dora", "ok", "local"), ("passwd", "dora", "ok", "local")] and
          ("adduser", "dora", "ok", "local") in records and ("adduser", "dora", "failed", "local") in records,
          "the account commands' records: %s" % records)


def case_sign_out_ends_the_session():
    cookie, csrf = sign_in(SERVICE.address, "view", PASSWORDS["view"])
    check(request("DELETE", "/api/v1/session", headers=session_headers(cookie))[0] == 403, "sign-out without the token")
    status, h, _ = request("DELETE", "/api/v1/session", headers=session_headers(cookie, csrf))
    check(status == 204 and "Max-Age=0" in h.get("set-cookie", ""), "sign-out: %d %s" % (status, h.get("set-cookie")))
    check(request("GET", "/api/v1/machines", headers=session_headers(cookie))[0] == 401, "the session outlived its sign-out")


# ---- the audit trail of a whole session -------------------------------------

def case_the_trail_of_a_session():
    cookie, csrf = sign_in(SERVICE.address, "sup", PASSWORDS["sup"])
    h = session_headers(cookie, csrf)
    data = b"(SENT BY SUP)\nG0 X1\n"
    status, _, body = request("PUT", "/api/v1/machines/mill-1/files/AUDIT.Q4I?verify=readback", data, h)
    check(status == 201, "send: %d %s" % (status, body[:200]))
    ids = {}
    for act in ("backup", "compare", "restore"):
        status, _, body = request("POST", "/api/v1/machines/mill-1/" + act, b"{}", dict(h, **{"Content-Type": "application/json"}))
        check(status == 202, "%s: %d %s" % (act, status, body[:200]))
        ids[act] = json.loads(body)["id"]
        wait_job(ids[act])
    backup = wait_job(ids["backup"])
    status, _, _ = request("DELETE", "/api/v1/machines/mill-1/files/AUDIT.Q4I", headers=session_headers(cookie))
    check(status == 403, "a delete without the CSRF token: %d" % status)
    check(request("DELETE", "/api/v1/session", headers=h)[0] == 204, "sign-out")

    records = list(reversed(audit(user="sup", limit=7)))
    acts = [(r["act"], r["result"]) for r in records]
    check(acts == [("signin", "ok"), ("put", "ok"), ("backup", "ok"), ("compare", "ok"), ("restore", "ok"),
                   ("delete", "refused"), ("signout", "ok")], "the session's records: %s" % acts)
    check(all(r["address"] == "127.0.0.1" and r["user"] == "sup" for r in records), "user or address: %s" % records)
    put = records[1]
    check(put["machine"] == "mill-1" and put["files"] == [
        {"name": "AUDIT.Q4I", "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}], "the send's record: %s" % put)
    check(records[2]["commit"] and records[2]["commit"] == backup["commit"],
          "the backup's record names commit %s, the job %s" % (records[2]["commit"], backup.get("commit")))
    check(any(f["name"] == "AUDIT.Q4I" and f["sha256"] == hashlib.sha256(data).hexdigest() for f in records[2]["files"]),
          "the backup's record lacks the file it took in: %s" % records[2]["files"])
    author = subprocess.run(["git", "-C", os.path.join(WORK, "archive", "mill-1"), "log", "-1", "--format=%an",
                             backup["commit"]], capture_output=True, text=True).stdout.strip()
    check(author == "sup", "the backup's commit is authored by %r" % author)
    # The same records for a spreadsheet, and on the command line.
    status, hd, csv = request("GET", "/api/v1/audit.csv?user=sup&limit=7", headers=bearer("sup"))
    check(status == 200 and hd["content-type"].startswith("text/csv") and csv.count(b"\r\n") == 8,
          "audit.csv: %d %s" % (status, csv[:200]))
    out = SERVICE.command("audit", "--user", "sup", "--act", "put", "--limit", "1").stdout
    check("AUDIT.Q4I" in out and hashlib.sha256(data).hexdigest()[:12] in out, "q418d audit: %r" % out)


def case_the_trail_survives_a_kill():
    data = b"(KILLED RIGHT AFTER)\n"
    status, _, body = request("PUT", "/api/v1/machines/mill-1/files/KILL.Q4I?verify=none", data, bearer("op"))
    check(status == 201, "send: %d %s" % (status, body[:200]))
    SERVICE.p.send_signal(signal.SIGKILL)
    SERVICE.p.wait(30)
    out = SERVICE.command("audit", "--user", "op", "--act", "put", "--limit", "1").stdout
    check("KILL.Q4I" in out and hashlib.sha256(data).hexdigest()[:12] in out, "the record did not survive: %r" % out)
    SERVICE.start()


# ---- throttling, plain HTTP, HTTPS ------------------------------------------

def case_sign_in_is_throttled():
    def attempt(user, password):
        status, h, data = request("POST", "/api/v1/session", json.dumps({"user": user, "password": password}),
                                  {"Content-Type": "application/json"})
        return status, h, json.loads(data)
    answers = [attempt("view", "wrong-%d" % i) for i in range(5)]
    check([a[0] for a in answers] == [401] * 5, "five wrong passwords: %s" % [a[0] for a in answers])
    unknown = attempt("nobody-here", "wrong")
    # The sixth try from this address is throttled whatever the name.
    check(unknown[0] == 429, "the sixth try: %d" % unknown[0])
    status, h, body = attempt("view", PASSWORDS["view"])
    check(status == 429 and 1 <= int(h["retry-after"]) <= 10, "the right password at once: %d %s" % (status, h))
    check(answers[0][2]["detail"] == "wrong name or password", "the answer tells something: %s" % answers[0][2])
    time.sleep(int(h["retry-after"]) + 0.5)
    status, _, _ = attempt("view", PASSWORDS["view"])
    check(status == 200, "the right password after the wait: %d" % status)
    failed = audit(act="signin", limit=8)
    check(sum(1 for r in failed if r["result"] == "failed") >= 5 and any(r["result"] == "refused" for r in failed),
          "the failures are not recorded: %s" % [(r["user"], r["result"]) for r in failed])


def case_plain_http_only_on_loopback():
    # "q418d check" goes the start's own way up to the point where a start
    # would listen, and refuses what a start refuses, without binding
    # anything: no address but loopback is ever reached (the settings
    # tests' table covers the rule's rows).
    work = os.path.join(WORK, "plain")
    os.makedirs(work)
    ini = os.path.join(work, "q418d.ini")
    env = dict(os.environ, HOME=work, XDG_STATE_HOME=os.path.join(work, "state"))
    for extra, want in (("", 64), ("AllowPlainHttp=true\n", 0)):
        with open(ini, "w") as f:
            f.write("[Service]\nListen=127.0.0.1:0, 192.0.2.1:8418\n" + extra)
        r = subprocess.run([ARGS.q418d, "--settings", ini, "check"], capture_output=True, text=True, env=env,
                           timeout=60)
        check(r.returncode == want, "check with %r: exit %d, expected %d: %s" % (extra, r.returncode, want, r.stderr))
        if want == 64:
            check("192.0.2.1:8418 is not a loopback address" in r.stderr, "the refusal says: %s" % r.stderr)
        else:
            check("fine: 0 machines, plain HTTP" in r.stdout, "check says: %s" % r.stdout)


def case_https_with_a_certificate_made_here():
    work = os.path.join(WORK, "tls")
    os.makedirs(work)
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-days", "2",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    ini = os.path.join(work, "q418d.ini")
    with open(ini, "w") as f:
        f.write("[Service]\nListen=127.0.0.1:0\nCertificate=%s\nKey=%s\n" % (cert, key))
    service = Q418d(ARGS.q418d, ini, work, users={"tls": ("viewer", "tls-password-1")})
    try:
        check(service.scheme == "https", "the service says it listens on %s" % service.scheme)
        trusted = ssl.create_default_context(cafile=cert)
        conn = http.client.HTTPSConnection(service.address, timeout=60, context=trusted)
        conn.request("POST", "/api/v1/session", json.dumps({"user": "tls", "password": "tls-password-1"}),
                     {"Content-Type": "application/json"})
        r = conn.getresponse()
        body = json.loads(r.read())
        check(r.status == 200 and body["secure"] is True, "sign-in over HTTPS: %d %s" % (r.status, body))
        cookie = r.getheader("Set-Cookie")
        check(all(part in cookie for part in ("HttpOnly", "SameSite=Strict", "Secure")), "the cookie: %s" % cookie)
        check(r.getheader("Strict-Transport-Security"), "no Strict-Transport-Security header")
        conn.close()
        # A client that does not trust the certificate stops at the handshake.
        try:
            c = http.client.HTTPSConnection(service.address, timeout=30, context=ssl.create_default_context())
            c.request("GET", "/api/v1/session")
            c.getresponse()
            raise Fail("a client without the certificate got an answer")
        except ssl.SSLCertVerificationError:
            pass
        # Plain HTTP to the HTTPS port gets no HTTP answer.
        host, port = service.address.rsplit(":", 1)
        s = socket.create_connection((host, int(port)), timeout=30)
        s.sendall(b"GET /api/v1/session HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        try:
            reply = s.recv(100)
        except OSError:
            reply = b""
        s.close()
        check(not reply.startswith(b"HTTP/1.1 200"), "plain HTTP was answered: %r" % reply)
    finally:
        service.stop()


# ---- names and paths that attack ----------------------------------------------

# The simulator's --hostile-names files that a get can fetch, as the API
# shows them (ISO 8859-1 characters).
FETCHABLE = ['<B>"&\'.Q4I', "&AMP;<I>.Q4I", "%2F%2E%2E.Q4I", "X....", "CAF\u00c9 \u00ff.Q4I", "\u009b2JC1.Q4I",
             "\\\"'`$(X).Q4I"]


def case_hostile_names_stay_data():
    status, _, data = request("GET", "/api/v1/machines/hostile/files", headers=bearer("sup"))
    check(status == 200, "the hostile listing: %d %s" % (status, data[:200]))
    listing = json.loads(data)
    names = [f["name"] for f in listing]
    check(all(n in names for n in FETCHABLE), "names changed on the way: %s" % names)
    contents = {f["name"]: f["content"] for f in listing}
    check(contents['<B>"&\'.Q4I'] == "<img src=x onerror=alert(1)>" and
          contents["&AMP;<I>.Q4I"] == "\x1b[2J\x1b[31mCLEARED\x07 &lt;\x01", "content texts changed: %s" % contents)
    machine = json.loads(request("GET", "/api/v1/machines/hostile", headers=bearer("sup"))[2])
    check(machine["version"] == "Q418 <b>V9</b> \"&", "the version: %r" % machine["version"])
    # Every fetchable one by its name, a program of its own; a C1 control
    # character the service refuses in a URL before the line, as any control byte.
    for name in FETCHABLE:
        quoted = urllib.parse.quote(name.encode("latin-1"), safe="")
        status, _, body = request("GET", "/api/v1/machines/hostile/files/" + quoted, headers=bearer("sup"))
        want = 400 if name.startswith("\u009b") else 200
        check(status == want and (want == 400 or body.startswith(b"; ")), "GET %r: %d %s" % (name, status, body[:80]))
    status, _, data = request("POST", "/api/v1/machines/hostile/backup", b"", bearer("sup"))
    job = wait_job(json.loads(data)["id"])
    # Six names cannot be fetched (a "/", a control byte, no device name):
    # the backup says so; the seven others are in the archive, inside it.
    check(job["state"] == "failed" and job["error"]["code"] == 75, "the backup: %s %s" % (job["state"], job.get("error")))
    folder = os.path.join(WORK, "archive", "hostile")
    for root, dirs, files in os.walk(os.path.join(WORK, "archive")):
        check(os.path.realpath(root).startswith(os.path.realpath(os.path.join(WORK, "archive"))), "outside: %s" % root)
        if root == folder:
            check(set(dirs) <= {".git"}, "the backup made folders: %s" % dirs)
            check(len([f for f in files if f.endswith(".Q4I") or f == "X...."]) == 7, "the backup holds %s" % files)
    record = audit(machine="hostile", act="backup")[0]
    check(sorted(f["name"] for f in record["files"] if f["sha256"]) == sorted(FETCHABLE),
          "the backup's record: %s" % record["files"])


def case_paths_that_leave_the_archive_are_refused():
    for path, want in (("/api/v1/machines/%2e%2e/archive", 404),
                       ("/api/v1/machines/..%2fmill-1/history", 404),
                       ("/api/v1/machines/mill-1/history/HEAD/files/%2e%2e%2f%2e%2e%2fq418d.ini", 400),
                       ("/api/v1/machines/mill-1/files/..%2F..%2Fq418d.ini", 400),
                       ("/%2e%2e/%2e%2e/q418d.ini", 404),
                       ("/css/..%2f..%2fq418d.ini", 404)):
        status, _, data = request("GET", path, headers=bearer("sup"))
        check(status == want and b"[Service]" not in data, "GET %s: %d, expected %d" % (path, status, want))
    status, _, _ = request("PUT", "/api/v1/machines/mill-1/files/%2e%2e%2fX.Q4I", b"x", bearer("sup"))
    check(status == 400, "an upload named ../X.Q4I: %d" % status)
    # A link planted in the archive under a program's name is not followed:
    # the restore fails that file and the secret stays where it is.
    secret = os.path.join(WORK, "secret.txt")
    with open(secret, "w") as f:
        f.write("TOP SECRET\n")
    status, _, data = request("POST", "/api/v1/machines/mill-1/backup", b"", bearer("sup"))
    wait_job(json.loads(data)["id"])
    linked = os.path.join(WORK, "archive", "mill-1", "PROG1.Q4I")
    os.remove(linked)
    os.symlink(secret, linked)
    status, _, data = request("POST", "/api/v1/machines/mill-1/restore", b"", bearer("sup"))
    job = wait_job(json.loads(data)["id"])
    failed = [f for f in job["files"] if f["name"] == "PROG1.Q4I"]
    check(job["state"] == "failed" and failed and failed[0]["outcome"] == "failed", "the restore through a link: %s" % job)
    status, _, now = request("GET", "/api/v1/machines/mill-1/files/PROG1.Q4I", headers=bearer("sup"))
    check(status == 200 and b"SECRET" not in now, "the controller's PROG1.Q4I: %d %s" % (status, now[:80]))
    os.remove(linked)


CASES = [case_every_route_for_every_caller, case_a_change_needs_the_csrf_token, case_account_commands_end_live_sessions,
         case_sign_out_ends_the_session, case_the_trail_of_a_session, case_hostile_names_stay_data,
         case_paths_that_leave_the_archive_are_refused, case_the_trail_survives_a_kill,
         case_plain_http_only_on_loopback, case_https_with_a_certificate_made_here,
         # Last: it holds this address back for ten seconds.
         case_sign_in_is_throttled]


class Sim(SimulatedMachine):
    def plant(self, name):
        """Puts a file on the controller through the service (as the supervisor)."""
        status, _, data = request("PUT", "/api/v1/machines/%s/files/%s?verify=none" % (self.name, name),
                                  b"(PLANTED)\n", bearer("sup"))
        check(status == 201, "planting %s: %d %s" % (name, status, data[:200]))


def main():
    global ARGS, WORK, SERVICE
    ARGS, WORK = script_arguments("q418d-access-")
    failures = []
    try:
        SIMS["mill-1"] = Sim(ARGS.sim, WORK, "mill-1", {"PROG1.Q4I": b"(PROG1)\nG0 X0\n"})
        SIMS["lathe"] = Sim(ARGS.sim, WORK, "lathe", {"L1.Q4I": b"(L1)\n"})
        SIMS["hostile"] = Sim(ARGS.sim, WORK, "hostile", {}, "--hostile-names", "--ver-answer", "Q418 <b>V9</b> \"&")
        ini = os.path.join(WORK, "q418d.ini")
        with open(ini, "w") as f:
            f.write("[Service]\nListen=127.0.0.1:0\nArchive=%s\n" % os.path.join(WORK, "archive"))
            f.write("[Machine mill-1]\nPort=%s\n" % SIMS["mill-1"].device)
            f.write("[Machine lathe]\nPort=%s\nOperators=carol\n" % SIMS["lathe"].device)
            f.write("[Machine hostile]\nPort=%s\n" % SIMS["hostile"].device)
        users = {name: (ROLES[name], PASSWORDS[name]) for name in PASSWORDS}
        # Until the first account exists, the service serves only how to make it.
        SERVICE = Q418d(ARGS.q418d, ini, WORK, users={})
        for path, kind in (("/", "text/html"), ("/api/v1/machines", "application/problem+json"),
                           ("/api/v1/session", "application/problem+json")):
            status, h, data = request("GET", path)
            if status != 503 or not h["content-type"].startswith(kind) or b"adduser" not in data:
                failures.append("no accounts: GET %s answered %d %s" % (path, status, data[:100]))
        SERVICE.stop()
        for name, (role, password) in users.items():
            SERVICE.command("adduser", name, "--role", role, "--password-stdin", input=password + "\n")
        SERVICE.start()
        failures += run_cases(CASES, ARGS.only)
    finally:
        finish(SERVICE, SIMS.values(), WORK, failures)


if __name__ == "__main__":
    main()
