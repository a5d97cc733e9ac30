#!/usr/bin/env python3
"""A4: interruption soak of `q418 backup --git`. A 40-file controller
(q418sim, paced at --baud) changes between rounds (3 files rewritten, 1
removed, 1 added). Each round starts a backup, kills it with SIGKILL at a
random moment of its expected length, then runs the backup again to its
end. After every complete rerun:
  the rerun exits 0;
  `q418 compare` exits 0 (the folder is the controller);
  `git status --porcelain` is empty;
  HEAD holds every controller file byte for byte, and nothing else but the
      manifest;
  no scratch folder or job lock is left in the folder.
Anything else is a violation.

usage: backup_kill_soak.py [--rounds 50] [--files 40] [--max-size 4096] [--baud 115200] [--seed 1]
Prints one line per round and a table row."""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "transfer"))
import benchlib as B  # noqa: E402
from backup_soak import folder_state, mutate, MANIFEST  # noqa: E402


def q418(port, *args, timeout=600):
    p = subprocess.run(B.prio([B.CLI, "--port", port] + list(args)), capture_output=True, text=True,
                       errors="replace", stdin=subprocess.DEVNULL, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def git(folder, *args):
    return subprocess.run(["git", "-C", folder] + list(args), capture_output=True,
                          stdin=subprocess.DEVNULL).stdout


def killed_backup(port, folder, after_s):
    """Starts a backup and kills it after_s later (unless it ended first):
    whether the kill landed."""
    p = subprocess.Popen(B.prio([B.CLI, "--port", port, "backup", folder, "--git"]),
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    try:
        p.wait(after_s)
        return False
    except subprocess.TimeoutExpired:
        p.send_signal(signal.SIGKILL)
        p.wait()
        return True


def violations(port, folder, device):
    problems = []
    rc, _, err = q418(port, "compare", folder)
    if rc != 0:
        problems.append("compare exit %d: %s" % (rc, err.strip()[-200:]))
    status = git(folder, "status", "--porcelain")
    if status:
        problems.append("git status: %r" % status[:200])
    truth = folder_state(device)
    head = set(git(folder, "ls-tree", "--name-only", "HEAD").decode("latin-1").split())
    if head != set(truth) | {MANIFEST}:
        problems.append("HEAD holds %s, the controller %s" % (sorted(head - set(truth)),
                                                              sorted(set(truth) - head)))
    for name, data in truth.items():
        if name in head and git(folder, "show", "HEAD:" + name) != data:
            problems.append("%s: HEAD differs from the controller" % name)
    left = [n for n in os.listdir(folder) if n.startswith(".q418-")]
    if left:
        problems.append("left in the folder: %s" % left)
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=50)
    ap.add_argument("--files", type=int, default=40)
    ap.add_argument("--max-size", type=int, default=4096)
    ap.add_argument("--baud", type=int, default=115200)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    B.need(B.SIM, B.CLI)
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="q418ksoak-")
    # The commits' author: the program's own, whatever the user's settings.
    os.environ["HOME"] = work
    os.environ["GIT_CONFIG_NOSYSTEM"] = "1"
    device = os.path.join(work, "device")
    folder = os.path.join(work, "backup")
    os.makedirs(device)
    for i in range(args.files):
        with open(os.path.join(device, "P%04d.Q4I" % (1000 + i)), "wb") as f:
            f.write(B.random_bytes(rng.randint(0, args.max_size), rng))
    start_load = B.load()
    sim_args = ["--folder", device, "--size", "100000", "--baud", str(args.baud)]

    # The length of a complete backup on this line, for the kill moments.
    sim, port = B.start_sim(*sim_args)
    t0 = time.monotonic()
    rc, _, err = q418(port, "backup", folder, "--git")
    full_s = time.monotonic() - t0
    sim.stop()
    if rc != 0:
        sys.exit("the first backup failed: %s" % err)

    kills = bad = 0
    reruns = []
    for n in range(args.rounds):
        mutate(device, rng, args.max_size, n + 1)
        after = rng.uniform(0.0, full_s)
        sim, port = B.start_sim(*sim_args)
        try:
            landed = killed_backup(port, folder, after)
            kills += landed
            t0 = time.monotonic()
            rc, _, err = q418(port, "backup", folder, "--git")
            reruns.append(time.monotonic() - t0)
            problems = [] if rc == 0 else ["rerun exit %d: %s" % (rc, err.strip()[-300:])]
            problems += violations(port, folder, device)
        finally:
            sim.stop()
        bad += bool(problems)
        print("round %d: killed at %.2f s%s, rerun %.1f s, %s" % (
            n, after, "" if landed else " (had ended)", reruns[-1],
            "ok" if not problems else "VIOLATION " + "; ".join(problems)), flush=True)
    print("A4 interruption soak: %d files (0 to %d bytes), %d baud, complete backup %.1f s, build %s, "
          "load at start %s, at end %s" % (args.files, args.max_size, args.baud, full_s, B.git_rev(),
                                           start_load, B.load()))
    print("| rounds | kills that landed | rounds with a violation | rerun s (min, median, max) |")
    print("|---|---|---|---|")
    reruns.sort()
    print("| %d | %d | %d | %.1f, %.1f, %.1f |" % (args.rounds, kills, bad, reruns[0],
                                                  reruns[len(reruns) // 2], reruns[-1]))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
