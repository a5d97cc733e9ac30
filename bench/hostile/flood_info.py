#!/usr/bin/env python3
"""q418 info against a network port server that floods line bytes and
confirms nothing: wall time and peak memory (the kernel's account of the
q418 process, ru_maxrss from wait4) per run, beside a refused connection as
the baseline of a program that opens nothing.

    bench/hostile/flood_info.py [--runs N] [--q418 PATH]

Servers listen on 127.0.0.1 only and end with the script.
"""
import argparse
import os
import socket
import statistics
import subprocess
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def flood_server(stop):
    """Listens; every client gets 64 KiB chunks of 'x' until it goes."""
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(8)
    lst.settimeout(0.1)

    def serve(conn):
        chunk = b"x" * 65536
        conn.settimeout(0.1)
        try:
            while not stop.is_set():
                try:
                    conn.sendall(chunk)
                except socket.timeout:
                    pass
        except OSError:
            pass
        finally:
            conn.close()

    def accept():
        while not stop.is_set():
            try:
                conn, _ = lst.accept()
            except socket.timeout:
                continue
            threading.Thread(target=serve, args=(conn,), daemon=True).start()
        lst.close()

    threading.Thread(target=accept, daemon=True).start()
    return lst.getsockname()[1]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def run(q418, url):
    start = time.monotonic()
    proc = subprocess.Popen([q418, "--port", url, "info"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    took = time.monotonic() - start
    err = proc.stderr.read().decode(errors="replace").strip()
    proc.stderr.close()
    return took, os.waitstatus_to_exitcode(status), usage.ru_maxrss, err


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--q418", default=os.path.join(ROOT, os.environ.get("Q418_BUILD", "build"),
                                                     "cli", "q418"))
    a = ap.parse_args()
    stop = threading.Event()
    port = flood_server(stop)
    cases = [
        ("refused connection (baseline)", "rfc2217://127.0.0.1:%d" % free_port()),
        ("rfc2217 flood, nothing confirmed", "rfc2217://127.0.0.1:%d" % port),
        ("tcp flood (raw port)", "tcp://127.0.0.1:%d" % port),
    ]
    print("| case | runs | exit | time s (median, max) | peak RSS MiB (median, max) |")
    print("|---|---|---|---|---|")
    last_err = {}
    for name, url in cases:
        times, rss, codes = [], [], set()
        for _ in range(a.runs):
            took, code, maxrss, err = run(a.q418, url)
            times.append(took)
            rss.append(maxrss / 1024.0)
            codes.add(code)
            last_err[name] = err
        print("| %s | %d | %s | %.2f, %.2f | %.1f, %.1f |" % (
            name, a.runs, ",".join(str(c) for c in sorted(codes)), statistics.median(times),
            max(times), statistics.median(rss), max(rss)))
    stop.set()
    for name, err in last_err.items():
        print("%s: %s" % (name, err))


if __name__ == "__main__":
    main()
