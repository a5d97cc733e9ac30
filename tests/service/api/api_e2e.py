#!/usr/bin/python3
"""End to end: the real q418d against three simulated machines on
pseudo-terminals (one normal, one slow, one unreachable), over loopback HTTP
and the event stream. Every JSON answer is checked against the OpenAPI
document the service serves. One case per function; the script exits 1 when
any failed, naming each.

usage: api_e2e.py --q418d PATH --sim PATH [--only NAME]"""
import http.client
import json
import os
import re
import signal
import subprocess
import sys
import threading
import urllib.parse

import jsonschema
import websocket

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from service_run import Fail, Q418d, SimulatedMachine, check, finish, run_cases, script_arguments, wait_for  # noqa: E402

ARGS = None
WORK = None


def Sim(name, files, *extra):
    return SimulatedMachine(ARGS.sim, WORK, name, files, *extra)


SERVICE = None
API_DOCUMENT = None


def request(method, path, body=None, headers=None, host=None):
    """One request; with the administrator's API token unless the headers
    name an Authorization or a Cookie of their own (None: none at all)."""
    conn = http.client.HTTPConnection(SERVICE.address, timeout=60)
    h = dict(headers or {})
    if "Authorization" not in h and "Cookie" not in h:
        h["Authorization"] = "Bearer " + SERVICE.bearer
    h = {k: v for k, v in h.items() if v is not None}
    if host is not None:
        conn.putrequest(method, path, skip_host=True)
        conn.putheader("Host", host)
        for k, v in h.items():
            conn.putheader(k, v)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
    else:
        conn.request(method, path, body=body, headers=h)
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, data


def document_operation(path, method):
    """The OpenAPI operation of a concrete path (templates matched)."""
    for template, item in API_DOCUMENT["paths"].items():
        pattern = "^/api/v1" + re.sub(r"\{[^}]+\}", "[^/]+", template) + "$"
        if re.match(pattern, path.split("?")[0]) and method.lower() in item:
            return item[method.lower()]
    raise Fail("no operation in the OpenAPI document for %s %s" % (method, path))


def resolve(ref_or_obj):
    while "$ref" in ref_or_obj:
        node = API_DOCUMENT
        for part in ref_or_obj["$ref"][2:].split("/"):
            node = node[part]
        ref_or_obj = node
    return ref_or_obj


def validated(method, path, status, headers, data):
    """Checks the answer against the document; returns the parsed JSON (or bytes)."""
    op = document_operation(path, method)
    responses = op["responses"]
    check(str(status) in responses, "%s %s answered %d, which the document does not list" % (method, path, status))
    response = resolve(responses[str(status)])
    content = response.get("content", {})
    ctype = headers.get("content-type", "").split(";")[0]
    check(not content or ctype in content, "%s %s: content type %s not in the document" % (method, path, ctype))
    for name in ("x-content-type-options", "content-security-policy", "referrer-policy"):
        check(name in headers, "%s %s: no %s header" % (method, path, name))
    if ctype.startswith("text/x-diff"):
        return data
    if ctype in ("application/json", "application/problem+json"):
        body = json.loads(data)
        schema = content.get(ctype, {}).get("schema")
        if schema:
            full = dict(schema)
            full["components"] = API_DOCUMENT["components"]
            try:
                jsonschema.validate(body, full, cls=jsonschema.Draft202012Validator)
            except jsonschema.ValidationError as e:
                raise Fail("%s %s: answer does not match the document: %s" % (method, path, e.message))
        return body
    return data


def api(method, path, body=None, headers=None, expect=None):
    status, h, data = request(method, "/api/v1" + path, body, headers)
    parsed = validated(method, "/api/v1" + path, status, h, data)
    if expect is not None:
        check(status == expect, "%s %s: status %d, expected %d: %r" % (method, path, status, expect, parsed))
    return status, h, parsed


def job_done(job_id, timeout=120):
    def ended():
        _, _, j = api("GET", "/jobs/" + job_id, expect=200)
        return j if j["state"] in ("done", "failed", "cancelled") else None
    return wait_for(ended, "job %s to end" % job_id, timeout)


def machine(name):
    _, _, m = api("GET", "/machines/" + urllib.parse.quote(name), expect=200)
    return m


# ---- the cases -------------------------------------------------------------

PROG = b"%\nO1\nG1 X10\nM30\n"
BIG = bytes((i * 7) % 251 for i in range(20000))


def case_openapi_and_machines():
    status, h, doc = request("GET", "/api/v1/openapi.json")
    check(status == 200 and json.loads(doc)["openapi"].startswith("3."), "the OpenAPI document is served")
    wait_for(lambda: machine("mill-1")["state"] == "ready", "mill-1 ready")
    wait_for(lambda: machine("lathe")["state"] in ("ready", "busy"), "lathe ready")
    gone = wait_for(lambda: (lambda m: m if m["state"] == "unreachable" else None)(machine("gone")),
                    "gone unreachable")
    check("4 - " in gone["reason"] or "1 - " in gone["reason"], "the reason is the CLI's line: %r" % gone["reason"])
    _, _, all_ = api("GET", "/machines", expect=200)
    check([m["name"] for m in all_] == ["mill-1", "lathe", "gone"], "machines in the settings' order")
    m = machine("mill-1")
    check(m["version"] == "Q418 V2.10 SIM" and m["memorySizeKb"] == 64, "version and memory: %r" % m)
    check(m["files"] == 3, "the number of files, read when the machine connects: %r" % m)
    api("GET", "/machines/nobody", expect=404)


def case_files_round_trip():
    _, _, listing = api("GET", "/machines/mill-1/files", expect=200)
    check(sorted(f["name"] for f in listing) == ["BIG.Q4I", "CAF\u00c9.Q4I", "PROG1.Q4I"], "listing: %r" % listing)
    _, _, desc = api("GET", "/machines/mill-1/files?sort=name&desc=1", expect=200)
    check([f["name"] for f in desc] == ["PROG1.Q4I", "CAF\u00c9.Q4I", "BIG.Q4I"], "descending: %r" % desc)
    _, h, data = api("GET", "/machines/mill-1/files/PROG1.Q4I", expect=200)
    check(data == PROG, "downloaded bytes")
    check('filename="PROG1.Q4I"' in h.get("content-disposition", ""), "Content-Disposition: %r" % h)
    # The same file by its ISO 8859-1 bytes and by UTF-8.
    for encoded in ("CAF%C9.Q4I", "CAF%C3%89.Q4I"):
        _, h, data = api("GET", "/machines/mill-1/files/" + encoded, expect=200)
        check(data == b"(CAFE)\n", "CAF\u00c9 as " + encoded)
    api("PUT", "/machines/mill-1/files/NEW.Q4I?verify=readback", body=b"N10 G0\n", expect=201)
    _, _, data = api("GET", "/machines/mill-1/files/NEW.Q4I", expect=200)
    check(data == b"N10 G0\n", "sent, then fetched")
    api("DELETE", "/machines/mill-1/files/NEW.Q4I", expect=200)
    _, _, problem = api("GET", "/machines/mill-1/files/NEW.Q4I", expect=404)
    check(problem.get("code") == 2 and "NOT FOUND" in problem["detail"],
          "a missing file has the CLI's code and the controller's answer: %r" % problem)


def case_refusals_before_the_line():
    for path, method in (("/machines/mill-1/files/new.q4i", "PUT"), ("/machines/mill-1/files/..", "GET"),
                         ("/machines/mill-1/files/A%2FB.Q4I", "GET"), ("/machines/mill-1/files/PROG1.Q4II", "GET"),
                         ("/machines/mill-1/files/%0A.Q4I", "DELETE"), ("/machines/mill-1/files/A%.Q4I", "GET")):
        status, _, data = request(method, "/api/v1" + path, body=b"x" if method == "PUT" else None)
        check(status in (400, 404), "%s %s refused, not %d" % (method, path, status))
    status, _, _ = request("PUT", "/api/v1/machines/mill-1/files/HUGE.Q4I", body=b"x" * (65 * 1024 + 1))
    check(status == 413, "an upload over the memory size is refused: %d" % status)
    api("PUT", "/machines/mill-1/files/X.Q4I?verify=maybe", body=b"x", expect=400)
    api("POST", "/machines/mill-1/restore", body=b'{"deleteExtra": "yes"}', expect=400)
    api("POST", "/machines/mill-1/backup", body=b'not json', expect=400)
    status, _, _ = request("PATCH", "/api/v1/machines")
    check(status in (405, 400), "PATCH refused: %d" % status)


def case_backup_history_archive():
    _, h, job = api("POST", "/machines/mill-1/backup", expect=202)
    check(h.get("location") == "/api/v1/jobs/" + job["id"], "Location names the job")
    done = job_done(job["id"])
    check(done["state"] == "done" and done["commit"], "backup committed: %r" % done)
    _, _, history = api("GET", "/machines/mill-1/history", expect=200)
    check(history and history[0]["commit"] == done["commit"], "history's newest commit")
    check("PROG1.Q4I" in history[0]["files"], "files of the commit: %r" % history[0]["files"])
    _, _, data = api("GET", "/machines/mill-1/history/%s/files/PROG1.Q4I" % done["commit"][:10], expect=200)
    check(data == PROG, "a file as the commit holds it")
    api("GET", "/machines/mill-1/history/%s/files/NOPE.Q4I" % done["commit"][:10], expect=404)
    _, _, diff = api("GET", "/machines/mill-1/history/%s/diff/PROG1.Q4I" % done["commit"], expect=200)
    check(diff == b"", "the controller's copy as committed: %r" % diff)
    api("PUT", "/machines/mill-1/files/PROG1.Q4I", body=b"%\nO1\nG1 X12\nM30\n", expect=201)
    _, _, diff = api("GET", "/machines/mill-1/history/%s/diff/PROG1.Q4I?to=device" % done["commit"], expect=200)
    check(b"-G1 X10\n+G1 X12\n" in diff, "the diff against the controller: %r" % diff)
    api("PUT", "/machines/mill-1/files/PROG1.Q4I", body=PROG, expect=201)
    _, _, compare = api("POST", "/machines/mill-1/compare", body=b'{"diffs": true}', expect=202)
    compared = job_done(compare["id"])
    check(compared["state"] == "done" and all(r["status"] == "same" for r in compared["rows"]), "compare: same")
    _, _, archive = api("GET", "/machines/mill-1/archive", expect=200)
    check({f["name"]: f["status"] for f in archive["files"]}.get("PROG1.Q4I") == "same", "archive: %r" % archive)
    m = machine("mill-1")
    check(m["lastBackup"] and m["lastBackup"]["commit"] == done["commit"], "lastBackup: %r" % m)
    check(m["lastCompare"] and m["lastCompare"]["differences"] == 0, "lastCompare: %r" % m)


def case_queue_and_cancel():
    ids = []
    for kind in ("backup", "compare", "backup"):
        _, _, j = api("POST", "/machines/lathe/" + kind, expect=202)
        ids.append(j["id"])
    _, _, cancelled = api("DELETE", "/jobs/" + ids[2], expect=202)
    check(job_done(ids[2])["state"] == "cancelled", "the queued job is cancelled")
    first, second = job_done(ids[0], 300), job_done(ids[1], 300)
    check(first["state"] == "done" and second["state"] == "done", "the others ran: %s %s" % (first["state"], second["state"]))
    check(first["endedAt"] <= second["startedAt"], "one at a time, in order")
    check(job_done(ids[2])["startedAt"] is None, "the cancelled job never started")
    api("DELETE", "/jobs/" + ids[0], expect=409)
    api("GET", "/jobs/999999", expect=404)


def case_two_machines_at_once_and_events():
    events = []
    ws = websocket.create_connection("ws://%s/api/v1/events" % SERVICE.address, timeout=60,
                                     header=["Authorization: Bearer " + SERVICE.bearer])
    stop = threading.Event()

    def reader():
        while not stop.is_set():
            try:
                events.append(json.loads(ws.recv()))
            except Exception:
                return
    t = threading.Thread(target=reader, daemon=True)
    t.start()
    _, _, a = api("POST", "/machines/mill-1/backup", expect=202)
    _, _, b = api("POST", "/machines/lathe/backup", expect=202)
    # Both run while the third machine stays unreachable, and the list answers throughout.
    wait_for(lambda: machine("mill-1")["state"] == "busy" or job_done(a["id"]), "mill-1 busy")
    check(machine("gone")["state"] == "unreachable", "the third machine stays unreachable")
    check(job_done(a["id"])["state"] == "done" and job_done(b["id"], 300)["state"] == "done", "both backups done")
    wait_for(lambda: any(e.get("event") == "job" and e["job"]["id"] == b["id"] and e["job"]["state"] == "done"
                         for e in events), "the job's end on the event stream")
    kinds = {(e["event"], e.get("job", {}).get("state")) for e in events if e.get("job", {}).get("id") == b["id"]}
    check(("job", "running") in kinds, "a started event: %r" % kinds)
    stop.set()
    ws.close()
    for e in events:
        check(e["event"] in ("machine", "job", "progress"), "event kind %r" % e["event"])


def case_metrics():
    status, h, data = request("GET", "/metrics")
    check(status == 200 and h.get("content-type", "").startswith("text/plain"), "metrics served")
    text = data.decode()
    for line in ('q418_machine_up{machine="mill-1"} 1', 'q418_machine_up{machine="gone"} 0',
                 'q418_jobs_total{kind="backup",result="done"}', 'q418_job_duration_seconds_count{kind="backup"}',
                 'q418_bytes_total{direction="received"}', "q418_event_clients 0"):
        check(line in text, "metrics hold %r" % line)


def case_hostile_host_and_headers():
    status, h, data = request("GET", "/api/v1/machines", host="evil.example:8418")
    check(status in (400, 421), "a foreign Host is refused: %d" % status)
    check(h.get("content-type", "").startswith("application/problem+json"), "as problem+json")
    status, h, _ = request("GET", "/api/v1/machines", host="localhost:%s" % SERVICE.address.rsplit(":", 1)[1])
    check(status == 200, "localhost is this box: %d" % status)
    check("default-src 'self'" in h.get("content-security-policy", ""), "CSP")
    check(h.get("x-content-type-options") == "nosniff", "nosniff")


def case_sighup_adds_a_machine():
    with open(SERVICE.ini, "a") as f:
        f.write("[Machine drill]\nPort=%s\n" % SIMS["drill"].device)
    _, _, before = api("GET", "/machines", expect=200)
    SERVICE.p.send_signal(signal.SIGHUP)
    wait_for(lambda: any(m["name"] == "drill" for m in api("GET", "/machines", expect=200)[2]), "drill added")
    wait_for(lambda: machine("drill")["state"] == "ready", "drill ready")
    check(machine("mill-1")["state"] in ("ready", "busy"), "the others keep running")


def case_sigterm_during_a_transfer():
    _, _, j = api("POST", "/machines/lathe/backup", expect=202)
    wait_for(lambda: (lambda s: s["state"] == "running" and s["progress"]["jobBytesDone"] > 0)(
        api("GET", "/jobs/" + j["id"], expect=200)[2]), "a transfer under way", 120)
    rc = SERVICE.stop(signal.SIGTERM)
    check(rc == 0, "q418d exits 0 after SIGTERM, not %r" % rc)
    folder = os.path.join(WORK, "archive", "lathe")
    left = [n for n in os.listdir(folder) if n.startswith(".q418-")]
    check(not left, "nothing of the stopped job left: %r" % left)
    import hashlib
    manifest = open(os.path.join(folder, "Q418-backup.manifest")).read().splitlines()
    for line in manifest:
        fields = line.split(" ")
        if fields[0] in ("file", "kept"):
            local = urllib.parse.unquote_to_bytes(fields[2]).decode("utf-8", "surrogateescape")
            with open(os.path.join(folder, local), "rb") as f:
                check(hashlib.sha256(f.read()).hexdigest() == fields[4], "%s matches its manifest entry" % local)


def case_central_history():
    central = os.path.join(WORK, "central.git")
    def pushed():
        out = subprocess.run(["git", "--git-dir", central, "rev-parse", "refs/heads/mill-1"],
                             capture_output=True, text=True)
        return out.stdout.strip() if out.returncode == 0 else None
    _, _, history = api("GET", "/machines/mill-1/history", expect=200)
    check(history, "mill-1 has a history")
    wait_for(lambda: pushed() == history[0]["commit"], "mill-1's newest commit in the central history")
    # lathe's branch there moved on elsewhere: its push is refused, its backups are not.
    wait_for(lambda: any("history of lathe not pushed" in line for line in SERVICE.log), "lathe's refused push logged")
    _, _, lathe = api("GET", "/machines/lathe/history", expect=200)
    check(lathe, "lathe's backups committed all the same")


SIMS = {}
CASES = [case_openapi_and_machines, case_files_round_trip, case_refusals_before_the_line,
         case_backup_history_archive, case_queue_and_cancel, case_two_machines_at_once_and_events,
         case_central_history, case_metrics, case_hostile_host_and_headers, case_sighup_adds_a_machine,
         case_sigterm_during_a_transfer]


def main():
    global ARGS, WORK, API_DOCUMENT, SERVICE
    ARGS, WORK = script_arguments("q418d-e2e-")
    failures = []
    try:
        SIMS["mill-1"] = Sim("mill-1", {"PROG1.Q4I": PROG, "BIG.Q4I": BIG, "CAF\u00c9.Q4I": b"(CAFE)\n"})
        SIMS["lathe"] = Sim("lathe", {"P%d.Q4I" % i: bytes([65 + i]) * 6000 for i in range(4)}, "--baud", "38400")
        SIMS["drill"] = Sim("drill", {"D.Q4I": b"drill\n"})
        # The central history: a bare repository where lathe's branch already
        # holds another history, so that its pushes are refused.
        central = os.path.join(WORK, "central.git")
        other = os.path.join(WORK, "other")
        git_env = dict(os.environ, HOME=WORK, GIT_CONFIG_NOSYSTEM="1")
        for argv in (["git", "init", "-q", "--bare", central], ["git", "init", "-q", other],
                     ["git", "-C", other, "-c", "user.name=x", "-c", "user.email=x@y", "commit", "-q",
                      "--allow-empty", "-m", "elsewhere"],
                     ["git", "-C", other, "push", "-q", central, "HEAD:refs/heads/lathe"]):
            subprocess.run(argv, check=True, env=git_env, capture_output=True)
        ini = os.path.join(WORK, "q418d.ini")
        with open(ini, "w") as f:
            f.write("[Service]\nListen=127.0.0.1:0\nArchive=%s\nRemote=%s\n" % (os.path.join(WORK, "archive"), central))
            f.write("[Machine mill-1]\nPort=%s\n" % SIMS["mill-1"].device)
            f.write("[Machine lathe]\nPort=%s\n" % SIMS["lathe"].device)
            f.write("[Machine gone]\nPort=%s\n" % os.path.join(WORK, "no-such-device"))
        SERVICE = Q418d(ARGS.q418d, ini, WORK)
        API_DOCUMENT = json.loads(request("GET", "/api/v1/openapi.json")[2])
        failures = run_cases(CASES, ARGS.only)
    finally:
        finish(SERVICE, SIMS.values(), WORK, failures)


if __name__ == "__main__":
    main()
