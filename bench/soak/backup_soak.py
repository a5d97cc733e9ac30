#!/usr/bin/env python3
"""A2: soak of `q418 backup` on a faulty line: a 40-file controller (q418sim)
behind q418relay with --flip, --drop and --dup each at RATE per byte, both
directions, commands and listings included. Between runs the controller
changes (3 files rewritten, 1 removed, 1 added); each run backs it up into
the same folder. After every run:
  exit 0 or 75 (some files failed): every "file" entry of the manifest is
      byte-exact with the controller (file and SHA-256), every "kept" entry
      is a file named as failed whose folder copy is the previous backup's,
      every controller file is either exact or named as failed, and the
      folder holds no other device file;
  130 (a run that overran --minutes gets SIGINT, as an operator's Ctrl-C):
      the same checks, except that files not reached yet need not be named;
      every "kept" entry is the previous backup's copy;
  any other exit (the whole backup failed): the folder and its manifest are
      exactly as the previous backup left them.
Anything else is a violation.

usage: backup_soak.py [--runs 20] [--rates 1e-4,1e-3] [--files 40] [--max-size 16384] [--baud 0] [--seed 1]
                      [--minutes 15]
Prints one table."""
import argparse
import collections
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "transfer"))
import benchlib as B  # noqa: E402

MANIFEST = "Q418-backup.manifest"


def unescape(s):
    return re.sub(rb"%([0-9A-Fa-f]{2})", lambda m: bytes([int(m.group(1), 16)]), s.encode()).decode("latin-1")


def read_manifest(folder):
    entries = {}
    with open(os.path.join(folder, MANIFEST)) as f:
        for line in f:
            fields = line.rstrip("\n").split(" ")
            if fields[0] in ("file", "kept"):
                entries[unescape(fields[1])] = (fields[0], unescape(fields[2]), int(fields[3]), fields[4])
    return entries


def folder_state(folder):
    """Every file of the folder (not .git): {name: bytes}."""
    state = {}
    if os.path.isdir(folder):
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    state[name] = f.read()
    return state


def mutate(device, rng, max_size, serial):
    names = sorted(os.listdir(device))
    for name in rng.sample(names, 3):
        with open(os.path.join(device, name), "wb") as f:
            f.write(B.random_bytes(rng.randint(0, max_size), rng))
    os.remove(os.path.join(device, rng.choice(names)))
    with open(os.path.join(device, "N%04d.Q4I" % serial), "wb") as f:
        f.write(B.random_bytes(rng.randint(0, max_size), rng))


def run_backup(port, folder, limit_s, grace_s=60):
    """q418 backup; a run that overruns limit_s gets SIGINT, as an operator's
    Ctrl-C, and is killed only if it has not ended grace_s later.
    Returns (exit code or "killed", wall s, stderr)."""
    t0 = time.monotonic()
    with subprocess.Popen(B.prio([B.CLI, "--port", port, "backup", folder]), stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                          errors="replace") as p:
        try:
            _, err = p.communicate(timeout=limit_s)
        except subprocess.TimeoutExpired:
            p.send_signal(signal.SIGINT)
            try:
                _, err = p.communicate(timeout=grace_s)
            except subprocess.TimeoutExpired:
                p.kill()
                _, err = p.communicate()
                return "killed", time.monotonic() - t0, err
    return p.returncode, time.monotonic() - t0, err


def check(folder, device, before, rc, err):
    """The violations of one run (empty list: none), and the failed names."""
    failed = set(re.findall(r"^q418: failed (\S+):", err, re.M))
    now = folder_state(folder)
    stopped = rc == 130
    if rc not in (0, 75, 130):
        return ([] if now == before else ["whole backup failed (rc %s) but the folder changed" % rc]), failed
    problems = []
    manifest = read_manifest(folder)
    truth = folder_state(device)
    for name, (kind, local, size, sha) in manifest.items():
        data = now.get(local)
        if data is None or hashlib.sha256(data).hexdigest() != sha or len(data) != size:
            problems.append("%s: folder copy does not match its manifest entry" % name)
        elif kind == "file" and truth.get(name) != data:
            problems.append("%s: verified entry differs from the controller" % name)
        elif kind == "kept" and ((name not in failed and not stopped) or before.get(local) != data):
            problems.append("%s: kept entry not named as failed or not the previous version" % name)
    for name in truth:
        if manifest.get(name, ("",))[0] != "file" and name not in failed and not stopped:
            problems.append("%s: on the controller, neither backed up nor named as failed" % name)
    locals_ = {e[1] for e in manifest.values()} | {MANIFEST}
    for name in now:
        if name not in locals_:
            problems.append("%s: in the folder but not in the manifest" % name)
    if rc == 0 and failed:
        problems.append("exit 0 with failures named")
    return problems, failed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--rates", default="1e-4,1e-3")
    ap.add_argument("--files", type=int, default=40)
    ap.add_argument("--max-size", type=int, default=16384)
    ap.add_argument("--baud", type=int, default=0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--minutes", type=float, default=15,
                    help="a run still going after this gets SIGINT (Ctrl-C)")
    args = ap.parse_args()
    B.need(B.SIM, B.RELAY, B.CLI, B.TAP)
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="q418bsoak-")
    start_load = B.load()
    rows = []
    for rate in [float(r) for r in args.rates.split(",")]:
        device = os.path.join(work, "device-%g" % rate)
        folder = os.path.join(work, "backup-%g" % rate)
        os.makedirs(device)
        for i in range(args.files):
            with open(os.path.join(device, "P%04d.Q4I" % (1000 + i)), "wb") as f:
                f.write(B.random_bytes(rng.randint(0, args.max_size), rng))
        codes = collections.Counter()
        failed_files = 0
        files_done = 0
        violations = []
        walls = []
        for run in range(args.runs):
            if run > 0:
                mutate(device, rng, args.max_size, run)
            before = folder_state(folder)
            sim, simdev = B.start_sim("--folder", device, "--size", "100000")
            relay_args = ["--flip", str(rate), "--drop", str(rate), "--dup", str(rate),
                          "--seed", str(args.seed * 1000 + run)]
            if args.baud:
                relay_args += ["--baud", str(args.baud)]
            relay, a, b = B.start_relay(*relay_args)
            tap, _ = B.start_tap(b, simdev, os.path.join(work, "tap"))
            try:
                rc, wall, err = run_backup(a, folder, args.minutes * 60)
            finally:
                tap.stop()
                relay.stop()
                sim.stop()
            walls.append(wall)
            codes[rc] += 1
            problems, failed = check(folder, device, before, rc, err)
            failed_files += len(failed)
            files_done += len(os.listdir(device))
            for p in problems:
                violations.append("rate %g run %d: %s" % (rate, run, p))
            print("rate %g run %d: rc %s, %.1f s, %d named as failed, %d violations%s" % (
                rate, run, rc, wall, len(failed), len(problems),
                "" if rc in (0, 75) else ": " + err.strip()[-120:]), flush=True)
        rows.append((rate, args.runs, dict(codes), files_done, failed_files, len(violations),
                     sum(walls) / len(walls)))
        for v in violations:
            print("VIOLATION " + v, flush=True)
    print("A2 backup soak: %d files (0 to %d bytes), %s, build %s, load at start %s, at end %s" % (
        args.files, args.max_size, "%d baud" % args.baud if args.baud else "unpaced",
        B.git_rev(), start_load, B.load()))
    print("| rate | runs | exit codes | controller files | named as failed | violations | mean wall s |")
    print("|---|---|---|---|---|---|---|")
    for rate, runs, codes, done, failed, bad, wall in rows:
        print("| %g | %d | %s | %d | %d | %d | %.1f |" % (
            rate, runs, ", ".join("%s: %d" % kv for kv in sorted(codes.items(), key=str)), done, failed,
            bad, wall))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
