#!/usr/bin/env python3
"""R1 side by side: the same transfers through the same faulty line, once by
the `q418` tool and once by lrzsz (`sx -k` for a put, `rx -c` for a get).

For each transfer index a random file (no 0x1A byte, 0 to --max-size bytes)
goes to the simulator (put) or comes from it (get), puts and gets
alternating. Each of the two runs of an index gets a fresh q418relay with the
same fault seed, so both meet the same fault schedule: the k-th byte relayed
each way is flipped, dropped or doubled alike (--flip, --drop and --dup each
at RATE). The simulator sits behind a q418tap, so that a put can be read back
over a clean line straight on its device.

lrzsz does not speak the device's commands: the script writes "FILE name W"
(or R) through the same faulty relay, reads the answer up to its Ctrl-Z, and
starts sx or rx only after an answer that begins with "OK"; afterwards it
reads the end answer. A transfer counts as a success when the tool exits 0
and the end answer begins with "OK" (the `q418` tool checks both itself),
and it must then be byte-identical (a get is compared up to the fill, which
XMODEM cannot tell from data): anything else that exits 0 is a wrong file.
sx and rx flush the line's input as they end, so lrzsz's end answer is often
lost: for lrzsz only an end answer that is an error text fails a transfer (a
put the device did not store fails its read-back).

Keep the simulator's block time-out at its default (5000 ms): with 500 ms,
rx -c, which waits for a quiet line before it answers an EOT, never sees the
repeated EOT and fails every get.

usage: versus_lrzsz.py [--transfers N] [--rates 1e-4,1e-3] [--max-size BYTES] [--seed S]
                       [--minutes M] [--sim-args '...'] [--jobs N] [--tools ours,lrzsz]
                       [--ours-cli PATH]
"""
import argparse
import collections
import concurrent.futures
import os
import random
import select
import subprocess
import sys
import tempfile
import time
import termios
import threading
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "transfer"))
import benchlib as B  # noqa: E402
from soak import error_kind, first_line, make_sources, run_arguments  # noqa: E402


def exchange(fd, command, timeout):
    """Writes a command line (when given) and reads the answer up to its Ctrl-Z."""
    if command:
        os.write(fd, command.encode("latin-1") + b"\r")
    answer = b""
    end = time.monotonic() + timeout
    while b"\x1a" not in answer:
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        answer += os.read(fd, 4096)
    return answer.split(b"\x1a")[0].decode("latin-1").strip()


def run_lrzsz(op, port, name, local, timeout):
    """(rc, message) of one lrzsz transfer with the device's commands around
    it, all on one open descriptor of the line (as a terminal program would)."""
    fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)
        answer = exchange(fd, "FILE %s %s" % (name, "W" if op == "put" else "R"), 5)
        if not answer.startswith("OK"):
            return 2, "command: " + (answer or "no answer")
        argv = ["sx", "-k", "-b", "-q", local] if op == "put" else \
            ["rx", "-c", "-b", "-q", os.path.basename(local)]
        try:
            p = subprocess.run(B.prio(argv), stdin=fd, stdout=fd, stderr=subprocess.PIPE,
                               timeout=timeout, cwd=os.path.dirname(local), text=True,
                               errors="replace", check=False)
            rc, err = p.returncode, p.stderr
        except subprocess.TimeoutExpired:
            rc, err = "timeout", ""
        if rc != 0:
            return rc, "%s: %s" % (argv[0], first_line(err) or "exit %s" % rc)
        # sx and rx flush the line's input as they end, so the end answer is
        # often gone before it can be read: only an error text counts here; a
        # put that was not stored shows in its read-back.
        end = exchange(fd, "", 2)
        if end and not end.startswith("OK"):
            return 3, "end answer: " + end
        return 0, ""
    finally:
        os.close(fd)


def version_answer(simdev):
    """The simulator's answer to VER, asked on a fresh, idle simulator."""
    fd = os.open(simdev, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)
        answer = exchange(fd, "VER", 5)
    finally:
        os.close(fd)
    if not answer:
        raise RuntimeError("the simulator does not answer VER")
    return answer


def idle_device(simdev, version, limit=90):
    """Brings the simulator back to taking commands before a run, so that each
    run starts on an idle device. It may still be in the transfer before: a
    sender whose last ACK was lost (rx and sx flush the line as they exit)
    repeats its EOT until its retries run out. Only the exact answer to VER
    counts as idle (a repeated EOT is an answer too); otherwise a cancel
    sequence (CAN CAN ...) ends whatever transfer it is in. Returns the
    number of cancels that took."""
    fd = os.open(simdev, os.O_RDWR | os.O_NOCTTY)
    cancels = 0
    try:
        tty.setraw(fd)
        end = time.monotonic() + limit
        while time.monotonic() < end:
            termios.tcflush(fd, termios.TCIFLUSH)
            if exchange(fd, "VER", 1) == version:
                return cancels
            os.write(fd, b"\x18" * 8)
            cancels += 1
            time.sleep(0.3)
        raise RuntimeError("the simulator does not take commands again")
    finally:
        os.close(fd)


def read_back(simdev, name, folder):
    """The file as the simulator holds it, over a clean line."""
    os.makedirs(folder, exist_ok=True)
    rc, _, _, _, err = B.run_timed([B.CLI, "--port", simdev, "get", name, "--to", folder,
                                    "--overwrite"], timeout=120)
    if rc != 0:
        return None
    with open(os.path.join(folder, name), "rb") as f:
        return f.read()


def run_pair(args, work, rate, i, data, simdev, version, shard):
    """Transfer index i once with each tool; returns their result rows."""
    rows = []
    name = "S%04d.Q4I" % i
    op = "put" if i % 2 == 0 else "get"
    for tool in args.tools.split(","):
        here = os.path.join(work, "%s-%g" % (tool, rate))
        os.makedirs(here, exist_ok=True)
        local = os.path.join(here, name)
        if op == "put":
            with open(local, "wb") as f:
                f.write(data)
            # The other tool's copy must not pass for this one's.
            subprocess.run([B.CLI, "--port", simdev, "rm", name],
                           capture_output=True, check=False)
        elif os.path.exists(local):
            os.remove(local)
        # A fresh relay with the same seed: the same fault schedule.
        relay, a, b = B.start_relay("--flip", str(rate), "--drop", str(rate),
                                    "--dup", str(rate),
                                    "--seed", str(args.seed * 100003 + i))
        tap, _ = B.start_tap(b, simdev, os.path.join(work, "tap-%s-%d" % (tool, shard)))
        pc_tap = None
        if args.only is not None:
            # What the tool wrote, before the faults, and what it read, after them.
            pc_tap, a = B.start_tap(a, None, os.path.join(work, "pc-%s" % tool))
        t0 = time.monotonic()
        try:
            if tool == "ours":
                cli = args.ours_cli or B.CLI
                argv = [cli, "--port", a, "put", local] if op == "put" else \
                    [cli, "--port", a, "get", name, "--to", here]
                rc, _, _, _, err = B.run_timed(argv, timeout=args.timeout)
                msg = "" if rc == 0 else ("rc %s: " % rc) + error_kind(err)
                if rc != 0 and (rc == "timeout" or not err.strip()):
                    msg = "SILENT: %s without a message" % rc
            else:
                rc, msg = run_lrzsz(op, a, name, local, args.timeout)
                msg = error_kind(msg) if msg else ""
        finally:
            wall = time.monotonic() - t0
            tap.stop()
            if pc_tap is not None:
                pc_tap.stop()
            relay.stop()
        busy = idle_device(simdev, version) > 0
        if rc != 0:
            outcome = "failed"
        else:
            if op == "put":
                got = read_back(simdev, name, os.path.join(work, "back-%d" % shard))
            else:
                with open(local, "rb") as f:
                    got = f.read()
                if tool == "lrzsz":
                    got = got.split(b"\x1a")[0]  # XMODEM's fill
            outcome = "ok" if got == data else "WRONG"
            if outcome == "WRONG":
                msg = "exit 0, %d bytes sent, %s arrived" % (
                    len(data), "none" if got is None else len(got))
        rows.append((rate, tool, op, outcome, msg, wall, busy))
        sys.stderr.write("rate %g #%d %s %s %d bytes: %s in %.1f s %s\n"
                         % (rate, i, tool, op, len(data), outcome, wall, msg[:70]))
    return rows


def main():
    ap = argparse.ArgumentParser()
    run_arguments(ap, "per rate and tool")
    ap.add_argument("--sim-args", default="")
    ap.add_argument("--tools", default="ours,lrzsz", help="which of ours,lrzsz to run")
    ap.add_argument("--indices", default="",
                    help="run only these transfer indices (comma-separated), e.g. those a run "
                         "cut short by --minutes did not reach; files and faults as in the "
                         "whole run")
    ap.add_argument("--ours-cli", default=None,
                    help="the q418 to run as ours (another build's, for a before/after run "
                         "on the same faults); the script's own helpers use the build's")
    ap.add_argument("--jobs", type=int, default=1,
                    help="run the indices in this many shards side by side, each with a "
                         "simulator of its own (index i in shard i mod JOBS)")
    ap.add_argument("--only", type=int, default=None,
                    help="run that transfer index alone, with the same file and relay seed, "
                         "keeping both sides' byte records (for bench/soak/blocks.py)")
    args = ap.parse_args()
    B.need(B.SIM, B.RELAY, B.CLI, B.TAP)
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="q418versus-")
    t_start = time.monotonic()
    start_load = B.load()
    # (rate, tool, op, outcome, message, wall, device left in the transfer)
    results = []
    lock = threading.Lock()
    for rate in [float(r) for r in args.rates.split(",")]:
        folder, sources = make_sources(work, rate, args.transfers, args.max_size, rng)
        indices = range(args.transfers) if args.only is None else [args.only]
        if args.indices:
            indices = [int(x) for x in args.indices.split(",")]
        jobs = 1 if args.only is not None else max(1, args.jobs)

        def shard(k):
            sim, simdev = B.start_sim("--folder", folder, "--size", "1000000",
                                      *args.sim_args.split())
            try:
                version = version_answer(simdev)
                for i in indices:
                    if i % jobs != k:
                        continue
                    if args.minutes and time.monotonic() - t_start > args.minutes * 60:
                        break
                    rows = run_pair(args, work, rate, i, sources["S%04d.Q4I" % i][1], simdev,
                                    version, k)
                    with lock:
                        results.extend(rows)
            finally:
                sim.stop()

        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            for f in [pool.submit(shard, k) for k in range(jobs)]:
                f.result()
    # Shards finish out of order: the table and the counts do not care, but a
    # reader of the work files may.
    results.sort(key=lambda r: r[0])

    print("R1 side by side, %s, files 0..%d bytes, seed %d, simulator options '%s', build %s%s, "
          "load at start %s, at end %s, %.0f s"
          % (time.strftime("%Y-%m-%d %H:%M"), args.max_size, args.seed, args.sim_args,
             B.git_rev(), ", ours = " + args.ours_cli if args.ours_cli else "", start_load,
             B.load(), time.monotonic() - t_start))
    print("%-8s %-6s %5s %7s %7s %7s %7s %6s %9s %8s" % (
        "rate", "tool", "runs", "put ok", "put er", "get ok", "get er", "wrong", "success%",
        "mean s"))
    table = collections.OrderedDict()
    for r in results:
        table.setdefault((r[0], r[1]), []).append(r)
    for (rate, tool), rs in table.items():
        c = collections.Counter((r[2], r[3]) for r in rs)
        ok = c[("put", "ok")] + c[("get", "ok")]
        wrong = c[("put", "WRONG")] + c[("get", "WRONG")] + \
            sum(1 for r in rs if r[4].startswith("SILENT"))
        print("%-8g %-6s %5d %7d %7d %7d %7d %6d %9.1f %8.2f" % (
            rate, tool, len(rs), c[("put", "ok")], c[("put", "failed")] + c[("put", "WRONG")],
            c[("get", "ok")], c[("get", "failed")] + c[("get", "WRONG")], wrong,
            100.0 * ok / max(len(rs), 1), sum(r[5] for r in rs) / max(len(rs), 1)))
    for (rate, tool), rs in table.items():
        kinds = collections.Counter(r[4] for r in rs if r[3] != "ok")
        for kind, k in kinds.most_common():
            print("  rate %g %s: %3d x %s" % (rate, tool, k, kind))
    print("runs after which the simulator was still in the transfer and was cancelled: %s"
          % (", ".join("%s %d" % kv for kv in sorted(
              collections.Counter(r[1] for r in results if r[6]).items())) or "none"))
    print("wrong = exit 0 with different contents, or a failure without a message (must be 0); "
          "work files in %s" % work)


if __name__ == "__main__":
    main()
