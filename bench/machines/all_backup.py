#!/usr/bin/env python3
"""Many machines at once: `q418 --all backup DIR` against N simulated Q418s,
each behind its own paced line (q418shop: a simulator and a q418::sim::Relay
per machine, in one helper process). First one machine alone
(`q418 --machine m01 backup`), then `--all` with each count. Every machine
holds the same files; every backup is checked byte for byte.

Per run: the wall time, its ratio to the machine alone, and the CPU of the
q418 processes (the parent and its one process per machine, from rusage of
the waited-for children) as a share of one core per machine.

usage: all_backup.py [--counts 1,4,16] [--files 8] [--size 16384] [--baud 115200] [--chunk 16]
Run it under nice; prints one table."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "transfer"))
import benchlib as B  # noqa: E402

SHOP = os.path.join(B.BUILD, "bench", "machines", "q418shop")


def backup(argv, folders, files):
    rc, wall, cpu, out, err = B.run_timed(argv, timeout=1800)
    bad = []
    for folder in folders:
        for name, data in files.items():
            path = os.path.join(folder, name)
            if not os.path.exists(path) or open(path, "rb").read() != data:
                bad.append(path)
    ok = rc == 0 and not bad
    return wall, cpu, "ok" if ok else "FAIL rc=%s %s %s" % (rc, err.strip()[-200:], bad[:3])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--counts", default="1,4,16")
    ap.add_argument("--files", type=int, default=8)
    ap.add_argument("--size", type=int, default=16384)
    ap.add_argument("--baud", type=int, default=115200)
    ap.add_argument("--chunk", type=int, default=16)
    args = ap.parse_args()
    B.need(SHOP, B.CLI)
    counts = [int(c) for c in args.counts.split(",")]

    work = tempfile.mkdtemp(prefix="q418all-")
    src = os.path.join(work, "files")
    os.makedirs(src)
    files = {}
    for i in range(args.files):
        name = "P%02d.Q4I" % (i + 1)
        files[name] = B.write_random(os.path.join(src, name), args.size, 1000 + i)
    line_s = args.files * args.size * 10.0 / args.baud
    print("# %d files x %d bytes per machine, %d baud (chunk %d): %.1f s of data per machine"
          % (args.files, args.size, args.baud, args.chunk, line_s))
    print("# build %s, rev %s, load before %s" % (B.BUILD, B.git_rev(), B.load()))
    print("| run | machines | wall s | x alone | q418 CPU s | CPU per machine, % of a core | load after | result |")
    print("|---|---|---|---|---|---|---|---|")
    alone = None
    for n in [0] + counts:  # 0: one machine alone, without --all
        machines = max(n, 1)
        ini = os.path.join(work, "shop%d.ini" % n)
        # The shop serves until its stdin closes.
        shop = subprocess.Popen([SHOP, str(machines), ini, src, str(args.baud), str(args.chunk)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if shop.stdout.readline().strip() != "ready":
            sys.exit("q418shop did not start")
        dest = os.path.join(work, "backup%d" % n)
        try:
            if n == 0:
                argv = [B.CLI, "--settings", ini, "--machine", "m01", "backup", dest]
                folders = [dest]
            else:
                argv = [B.CLI, "--settings", ini, "--all", "backup", dest]
                folders = [os.path.join(dest, "m%02d" % (i + 1)) for i in range(machines)]
            wall, cpu, result = backup(argv, folders, files)
        finally:
            shop.stdin.close()
            shop.wait()
        if n == 0:
            alone = wall
        print("| %s | %d | %.2f | %.3f | %.2f | %.2f | %s | %s |" % (
            "alone" if n == 0 else "--all", machines, wall, wall / alone, cpu,
            100.0 * cpu / wall / machines, B.load(), result))
        sys.stdout.flush()
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
