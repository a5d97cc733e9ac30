#!/usr/bin/python3
"""S1-S3: the shop-floor service under load.

S1  N simulated machines (q418shop: each behind its own line paced at --baud)
    all back up through q418d at once while --watchers WebSocket clients read
    the event stream. Each backup's time (from its POST to its "done" event)
    against the same backup by `q418 --machine m01 backup` alone; q418d's CPU
    (share of one core over the run) and peak resident memory (VmHWM).
S2  during S1: `wrk -c50 -d10s --latency` on GET /api/v1/machines: p99.
S3  (--s3) --slow clients that send one header byte every 5 s (from
    127.0.0.2 up, so the per-address cap of one address does not refuse
    them all) and a 1 GiB upload (Content-Length) at the same time: the
    latency of normal GET /api/v1/machines requests, how much of the upload
    was read before the 413, q418d's peak resident memory.

usage: service_load.py [--machines 16] [--files 8] [--size 16384] [--baud 115200] [--watchers 50]
                       [--no-wrk] [--s3] [--slow 500]
Prints one table per part."""
import argparse
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "transfer"))
import benchlib as B  # noqa: E402

SHOP = os.path.join(B.BUILD, "bench", "machines", "q418shop")
Q418D = os.path.join(B.BUILD, "service", "api", "q418d")


def proc_cpu_s(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_hwm_mib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024.0
    return 0.0


class Daemon:
    """q418d with one supervisor account whose API token every request carries."""

    def __init__(self, ini, work):
        env = dict(os.environ, HOME=work, GIT_CONFIG_NOSYSTEM="1", XDG_STATE_HOME=os.path.join(work, "state"))
        subprocess.run([Q418D, "--settings", ini, "adduser", "bench", "--role", "supervisor", "--password-stdin"],
                       input="bench-password-1\n", text=True, env=env, check=True, capture_output=True)
        out = subprocess.run([Q418D, "--settings", ini, "token", "bench"], text=True, env=env, check=True,
                             capture_output=True).stdout
        self.token = re.search(r"q418t_\S+", out).group(0)
        self.p = subprocess.Popen([Q418D, "--settings", ini], stderr=subprocess.PIPE, text=True, env=env)
        self.address = None
        self.log = []
        threading.Thread(target=self._read, daemon=True).start()
        t0 = time.monotonic()
        while not self.address and time.monotonic() - t0 < 20:
            time.sleep(0.05)
        if not self.address:
            sys.exit("q418d did not start: %s" % self.log)

    def _read(self):
        for line in self.p.stderr:
            self.log.append(line)
            m = re.search(r"listening on https?://([^/]+)/", line)
            if m and not self.address:
                self.address = m.group(1)

    def get(self, path, method="GET", body=None):
        c = http.client.HTTPConnection(self.address, timeout=60)
        c.request(method, path, body=body, headers={"Authorization": "Bearer " + self.token})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data

    def stop(self):
        self.p.terminate()
        self.p.wait(30)


def watchers(address, token, count, stop, counts):
    import websocket

    def one(i):
        ws = websocket.create_connection("ws://%s/api/v1/events" % address, timeout=5,
                                         header=["Authorization: Bearer " + token])
        ws.settimeout(1)
        while not stop.is_set():
            try:
                ws.recv()
                counts[i] += 1
            except websocket.WebSocketTimeoutException:
                continue
            except Exception:
                break
        ws.close()
    threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    return threads


def s1_s2(args, work, src, files):
    ini = os.path.join(work, "shop.ini")
    shop = subprocess.Popen([SHOP, str(args.machines), ini, src, str(args.baud)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    if shop.stdout.readline().strip() != "ready":
        sys.exit("q418shop did not start")
    try:
        # The same backup by q418 alone, before the service holds the ports.
        t0 = time.monotonic()
        rc = subprocess.run([B.CLI, "--settings", ini, "--machine", "m01", "backup", os.path.join(work, "alone")],
                            capture_output=True).returncode
        alone = time.monotonic() - t0
        if rc != 0:
            sys.exit("q418 backup alone failed")
        with open(ini, "a") as f:
            f.write("[Service]\nListen=127.0.0.1:0\nArchive=%s\n" % os.path.join(work, "archive"))
        d = Daemon(ini, work)
        try:
            names = ["m%02d" % (i + 1) for i in range(args.machines)]
            t0 = time.monotonic()
            while time.monotonic() - t0 < 60:
                states = [m["state"] for m in json.loads(d.get("/api/v1/machines")[1])]
                if all(s == "ready" for s in states):
                    break
                time.sleep(0.2)
            stop = threading.Event()
            counts = [0] * args.watchers
            threads = watchers(d.address, d.token, args.watchers, stop, counts)
            time.sleep(1)
            cpu0, wall0 = proc_cpu_s(d.p.pid), time.monotonic()
            posted = {}
            for n in names:
                status, body = d.get("/api/v1/machines/%s/backup" % n, "POST", b"")
                posted[json.loads(body)["id"]] = time.monotonic()
            # S2 beside S1 (--no-wrk: S1 alone, for the service's own CPU).
            wrk = subprocess.run(["wrk", "-c50", "-t2", "-d10s", "--latency", "-H", "Authorization: Bearer " + d.token,
                                  "http://%s/api/v1/machines" % d.address],
                                 capture_output=True, text=True) if args.wrk else None
            ended = {}
            while len(ended) < len(posted) and time.monotonic() - wall0 < 1800:
                for j in json.loads(d.get("/api/v1/jobs")[1]):
                    if j["id"] in posted and j["id"] not in ended and j["state"] in ("done", "failed", "cancelled"):
                        ended[j["id"]] = (time.monotonic(), j["state"])
                time.sleep(0.1)
            wall = time.monotonic() - wall0
            cpu = proc_cpu_s(d.p.pid) - cpu0
            hwm = proc_hwm_mib(d.p.pid)
            stop.set()
            for t in threads:
                t.join(5)
            times = sorted(ended[i][0] - posted[i] for i in ended)
            bad = [i for i in ended if ended[i][1] != "done"]
            for n in names:
                for name, data in files.items():
                    path = os.path.join(work, "archive", n, name)
                    if not os.path.exists(path) or open(path, "rb").read() != data:
                        bad.append(path)
            p99 = re.search(r"99%\s+(\S+)", wrk.stdout) if wrk else None
            reqs = re.search(r"Requests/sec:\s+(\S+)", wrk.stdout) if wrk else None
        finally:
            d.stop()
    finally:
        shop.stdin.close()
        shop.wait()
    print("S1/S2: %d machines x %d files x %d bytes, %d baud, %d watchers, build %s, load %s" % (
        args.machines, args.files, args.size, args.baud, args.watchers, B.git_rev(), B.load()))
    print("| alone s | slowest via q418d s | ratio | median s | q418d CPU % of a core | peak RSS MiB | "
          "events per watcher (min) | wrk p99 | wrk req/s | result |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    print("| %.2f | %.2f | %.3f | %.2f | %.2f | %.1f | %d | %s | %s | %s |" % (
        alone, times[-1], times[-1] / alone, times[len(times) // 2], 100.0 * cpu / wall, hwm, min(counts),
        p99.group(1) if p99 else "?", reqs.group(1) if reqs else "?",
        "ok" if not bad and len(ended) == len(posted) else "FAIL %s" % bad[:3]))


def s3(args, work):
    ini = os.path.join(work, "s3.ini")
    with open(ini, "w") as f:
        f.write("[Service]\nListen=127.0.0.1:0\nArchive=%s\n[Machine m01]\nPort=%s\n" % (
            os.path.join(work, "archive3"), os.path.join(work, "no-such-port")))
    d = Daemon(ini, work)
    host, port = d.address.rsplit(":", 1)
    slow = []
    stop = threading.Event()
    for i in range(args.slow):
        s = socket.socket()
        s.bind(("127.0.0.%d" % (2 + i // 50), 0))
        try:
            s.connect((host, int(port)))
            slow.append(s)
        except OSError:
            s.close()

    def dribble():
        header = b"GET /api/v1/machines HTTP/1.1\r\nHost: " + d.address.encode() + b"\r\n"
        k = 0
        while not stop.is_set():
            for s in list(slow):
                try:
                    s.send(header[k % len(header):k % len(header) + 1])
                except OSError:
                    slow.remove(s)
            k += 1
            stop.wait(5)
    threading.Thread(target=dribble, daemon=True).start()

    sent = [0]
    upload_status = [None]

    def upload():
        s = socket.create_connection((host, int(port)))
        s.sendall(("PUT /api/v1/machines/m01/files/BIG.Q4I HTTP/1.1\r\nHost: %s\r\n"
                   "Authorization: Bearer %s\r\nContent-Length: %d\r\n\r\n" % (d.address, d.token, 1 << 30)).encode())
        chunk = b"x" * 65536
        s.settimeout(10)
        try:
            while sent[0] < (1 << 30):
                sent[0] += s.send(chunk)
        except OSError:
            pass
        try:
            upload_status[0] = s.recv(200).split(b"\r\n")[0].decode(errors="replace")
        except OSError as e:
            upload_status[0] = "no answer (%s)" % e
        s.close()
    up = threading.Thread(target=upload, daemon=True)
    up.start()
    latencies = []
    for _ in range(20):
        t0 = time.monotonic()
        status, _ = d.get("/api/v1/machines")
        latencies.append((time.monotonic() - t0, status))
        time.sleep(0.5)
    up.join(60)
    hwm = proc_hwm_mib(d.p.pid)
    connected = len(slow)
    stop.set()
    for s in slow:
        s.close()
    d.stop()
    worst = max(latencies)
    print("S3: %d slow clients (%d still connected at the end), a 1 GiB upload, build %s, load %s" % (
        args.slow, connected, B.git_rev(), B.load()))
    print("| normal GET worst s | statuses | upload answer | upload bytes sent before it | peak RSS MiB |")
    print("|---|---|---|---|---|")
    print("| %.3f | %s | %s | %d | %.1f |" % (worst[0], sorted({s for _, s in latencies}), upload_status[0],
                                              sent[0], hwm))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--machines", type=int, default=16)
    ap.add_argument("--files", type=int, default=8)
    ap.add_argument("--size", type=int, default=16384)
    ap.add_argument("--baud", type=int, default=115200)
    ap.add_argument("--watchers", type=int, default=50)
    ap.add_argument("--s3", action="store_true")
    ap.add_argument("--no-wrk", dest="wrk", action="store_false", help="S1 without the wrk load of S2")
    ap.add_argument("--slow", type=int, default=500)
    args = ap.parse_args()
    B.need(Q418D, B.CLI)
    work = tempfile.mkdtemp(prefix="q418svc-")
    try:
        if args.s3:
            s3(args, work)
        else:
            B.need(SHOP)
            src = os.path.join(work, "files")
            os.makedirs(src)
            files = {}
            for i in range(args.files):
                name = "P%02d.Q4I" % (i + 1)
                files[name] = B.write_random(os.path.join(src, name), args.size, 1000 + i)
            s1_s2(args, work, src, files)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
