#!/usr/bin/env python3
"""A1: `q418 backup` of a whole controller on a paced line. q418relay paces
both directions at BAUD (10 bits per byte); the `q418` command-line tool on
side A, q418sim behind side B (joined by q418tap, which records the bytes).
The device holds FILES random files (no 0x1A byte) totalling BYTES. The
figure is the backup's wall time against the line time of the files' bytes
(BYTES x 10 / BAUD), for a first backup (every file added) and a second one
(every file fetched again, none changed).

usage: backup_paced.py [--files 40] [--bytes 409600] [--baud 115200] [--runs 1]
Prints one table."""
import argparse
import os
import random
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "transfer"))
import benchlib as B  # noqa: E402


def make_device(folder, files, total, seed):
    """FILES files named P1000.Q4I... of about equal size; returns {name: bytes}."""
    rng = random.Random(seed)
    os.makedirs(folder)
    contents = {}
    each = total // files
    for i in range(files):
        size = each if i < files - 1 else total - each * (files - 1)
        name = "P%04d.Q4I" % (1000 + i)
        data = B.random_bytes(size, rng)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        contents[name] = data
    return contents


def check_folder(folder, contents):
    for name, data in contents.items():
        with open(os.path.join(folder, name), "rb") as f:
            if f.read() != data:
                return "FAIL %s differs" % name
    return "ok"


def gaps(prefix):
    """Per file, from the tap's records: the PC's pause between the device's
    last byte and the next FILE command, and from the device's readiness
    answer to the PC's 'C'. Medians and sums in ms."""
    pc = B.Stream(prefix, "a")
    dev = B.Stream(prefix, "b")
    between, start = [], []
    pos = 0
    while True:
        at = pc.data.find(b"FILE ", pos)
        if at < 0:
            break
        pos = at + 1
        t_cmd = pc.time_of(at)
        before = [t for t in dev.times if t < t_cmd]
        if before:
            between.append(t_cmd - before[-1])
        ok = dev.first_offset_at(t_cmd)
        z = dev.data.find(b"\x1a", ok)
        c = pc.data.find(b"C", pc.data.find(b"\r", at))
        if z >= 0 and c >= 0:
            start.append(pc.time_of(c) - dev.time_of(z))
    med = lambda v: sorted(v)[len(v) // 2] * 1000 if v else 0
    return "pause before FILE: median %.1f ms, sum %.2f s; answer -> 'C': median %.1f ms, sum %.2f s" % (
        med(between), sum(between), med(start), sum(start))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=40)
    ap.add_argument("--bytes", type=int, default=400 * 1024)
    ap.add_argument("--baud", type=int, default=115200)
    ap.add_argument("--runs", type=int, default=1)
    B.add_rt_all(ap)
    args = B.parse_args_with_priority(ap)
    B.need(B.SIM, B.RELAY, B.CLI, B.TAP)

    work = tempfile.mkdtemp(prefix="q418a1-")
    contents = make_device(os.path.join(work, "device"), args.files, args.bytes, 418)
    line_s = args.bytes * 10.0 / args.baud
    rows = []
    start_load = B.load()
    for run in range(args.runs):
        sim, simdev = B.start_sim("--folder", os.path.join(work, "device"), "--size", "4096")
        relay, a, b = B.start_relay("--baud", str(args.baud))
        folder = os.path.join(work, "backup-%d" % run)
        try:
            for kind in ("first", "again"):
                prefix = os.path.join(work, "tap-%d-%s" % (run, kind))
                tap, _ = B.start_tap(b, simdev, prefix)
                rc, wall, cpu, out, err = B.run_timed(
                    [B.CLI, "--port", a, "--baud", str(args.baud), "backup", folder], timeout=900)
                tap.stop()
                res = check_folder(folder, contents) if rc == 0 else "FAIL rc=%s %s" % (rc, err.strip()[-80:])
                rows.append((kind, wall, wall / line_s, cpu, res + "; " + gaps(prefix)))
        finally:
            relay.stop()
            sim.stop()
    print("A1 backup on a paced line: %d files, %d bytes, %d baud, line time of the bytes %.2f s, "
          "build %s, load at start %s, at end %s" % (args.files, args.bytes, args.baud, line_s,
                                                      B.git_rev(), start_load, B.load()))
    print("| backup | wall s | x line time | CLI cpu s | result |")
    print("|---|---|---|---|---|")
    for kind, wall, ratio, cpu, res in rows:
        print("| %s | %.2f | %.3f | %.2f | %s |" % (kind, wall, ratio, cpu, res))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
