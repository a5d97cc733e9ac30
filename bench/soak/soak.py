#!/usr/bin/env python3
"""R1 soak: transfers of random files (no 0x1A byte, 0 to --max-size bytes)
between the `q418` command-line tool and q418sim through q418relay with
faults (--flip, --drop and --dup each at RATE per byte, both directions).
Puts and gets alternate. Every transfer must either arrive byte-identical or
fail with an error reported (exit code and message); anything else is a
silent corruption.
  put: exit 0 -> the file is read back from the simulator over a clean
       line (straight on its device) and compared.
  get: the files are loaded into the simulator at start (--folder); exit 0
       -> the local file is compared with the source.
The relay (paced at --baud, 0 = unpaced) joins the CLI (side A) and the
simulator (behind a q418tap bridge on side B, restarted for each transfer so
that the clean read-back can use the simulator's device).

usage: soak.py [--transfers N] [--rates 1e-4,1e-3] [--max-size BYTES] [--baud N] [--seed S]
N transfers for each rate. Prints one table.

--only N (an index or a name such as S0110.Q4I) runs that one transfer, with
the same file and the same rate and relay seed (the faults are drawn afresh:
they depend on every byte relayed before, so a lone rerun meets other
faults than the same transfer inside a whole run; --relay-seed varies them).
It keeps both sides' byte records (a second tap between the CLI and the
relay), passes --log to the CLI and copies its failure log, and prints the
block-by-block account of bench/soak/blocks.py."""
import argparse
import collections
import os
import random
import re
import shutil
import subprocess
import tempfile
import time
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "transfer"))
import benchlib as B  # noqa: E402


def first_line(text):
    text = text.strip().splitlines()
    return text[-1] if text else ""


def error_kind(err):
    """The error's kind without names and numbers, for the counts."""
    line = first_line(err)
    line = re.sub(r"[A-Z0-9_-]+\.[A-Z0-9]{3}", "NAME", line)
    line = re.sub(r"\d+", "#", line)
    return line[:90] or "(no message)"


def report_one(work, op, name, rc, wall, err, keep):
    """The account of a lone transfer: exit, message, and every block."""
    here = os.path.dirname(os.path.abspath(__file__))
    print("%s %s: rc %s in %.2f s; stderr: %s" % (op, name, rc, wall, err.strip() or "(none)"))
    log = os.path.join(os.path.dirname(B.CLI), "Q418File.log")
    if keep:
        os.makedirs(keep, exist_ok=True)
        for f in os.listdir(work):
            if f.startswith("pc.") or f.startswith("tap."):
                shutil.copy(os.path.join(work, f), keep)
        if os.path.exists(log):
            shutil.copy(log, keep)
    print("failure log: %s" % (log if os.path.exists(log) else "none written"))
    sys.stdout.flush()
    subprocess.run([sys.executable, os.path.join(here, "blocks.py"), os.path.join(work, "pc"),
                    os.path.join(work, "tap"), op])


def save_stacks(pid, path):
    """Every thread's stack of a program that overran (gdb), to tell a hang
    from a slow transfer after the fact."""
    with open(path, "w") as f:
        subprocess.run(["gdb", "-batch", "-p", str(pid), "-ex", "thread apply all bt"],
                       stdout=f, stderr=subprocess.STDOUT, timeout=60, check=False)


def line_activity(work, tag, killed_at):
    """Keeps the tap's records of an overrun transfer and says how busy the
    line was before the kill: bytes each way in the last 60 s and the age of
    the last byte. A stuck transfer shows a silent line; a slow one does not."""
    parts = []
    for side, what in (("a", "to the device"), ("b", "from the device")):
        for ext in ("bin", "idx"):
            src = os.path.join(work, "tap.%s.%s" % (side, ext))
            if os.path.exists(src):
                shutil.copy(src, os.path.join(work, "tap-%s.%s.%s" % (tag, side, ext)))
        try:
            st = B.Stream(os.path.join(work, "tap"), side)
        except (OSError, ValueError):
            continue
        if not st.times:
            parts.append("nothing %s" % what)
            continue
        recent = len(st.data) - st.first_offset_at(killed_at - 60)
        parts.append("%d bytes %s in the last 60 s, the last %.1f s before the kill"
                     % (recent, what, killed_at - st.times[-1]))
    return "; ".join(parts)


def run_arguments(ap, transfers_help):
    """The options every soak shares: how many transfers, at which rates,
    of which sizes, with which seed, and the time limits."""
    ap.add_argument("--transfers", type=int, default=200, help=transfers_help)
    ap.add_argument("--rates", default="1e-4,1e-3")
    ap.add_argument("--max-size", type=int, default=200000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=300, help="per transfer, s")
    ap.add_argument("--minutes", type=float, default=0,
                    help="start no transfer after this many minutes (0: no limit)")


def make_sources(work, rate, transfers, max_size, rng):
    """The random files of one rate's run: S0000.Q4I... in `work`, the odd
    ones (the gets) also in the simulator's folder from the start. Returns
    (that folder, {name: (path, data)})."""
    folder = os.path.join(work, "dev-%g" % rate)
    os.makedirs(folder)
    sources = {}
    for i in range(transfers):
        name = "S%04d.Q4I" % i
        size = rng.randint(0, max_size)
        path = os.path.join(work, "src-%g-%s" % (rate, name))
        sources[name] = (path, B.write_random(path, size, rng.getrandbits(32)))
        if i % 2 == 1:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(sources[name][1])
    return folder, sources


def main():
    ap = argparse.ArgumentParser()
    run_arguments(ap, "per rate")
    ap.add_argument("--baud", type=int, default=0)
    ap.add_argument("--sim-args", default="",
                    help="more q418sim options, e.g. '--block-timeout 500'")
    ap.add_argument("--only", default="",
                    help="run one transfer only: its index or its name (S0110.Q4I)")
    ap.add_argument("--relay-seed", type=int, default=None,
                    help="seed of the relay's faults (default: --seed)")
    ap.add_argument("--keep", default="",
                    help="with --only: folder for the byte records and the log")
    args = ap.parse_args()
    only = None
    if args.only:
        m = re.match(r"^(?:S)?(\d+)(?:\.Q4I)?$", args.only)
        if not m:
            sys.exit("--only takes an index or a name like S0110.Q4I")
        only = int(m.group(1))
        if only >= args.transfers:
            sys.exit("--only %d: not below --transfers %d" % (only, args.transfers))
    B.need(B.SIM, B.RELAY, B.CLI, B.TAP)
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="q418soak-")
    start_load = B.load()
    t_start = time.monotonic()
    rows = []
    for rate in [float(r) for r in args.rates.split(",")]:
        folder, sources = make_sources(work, rate, args.transfers, args.max_size, rng)
        sim, simdev = B.start_sim("--folder", folder, "--size", "1000000",
                                  *args.sim_args.split())
        relay_seed = args.seed if args.relay_seed is None else args.relay_seed
        relay_args = ["--flip", str(rate), "--drop", str(rate), "--dup", str(rate),
                      "--seed", str(relay_seed)]
        if args.baud:
            relay_args += ["--baud", str(args.baud)]
        relay, a, b = B.start_relay(*relay_args)
        counts = collections.Counter()
        errors = collections.Counter()
        corrupt = []
        walls = []
        bytes_ok = 0
        try:
            for i in range(args.transfers) if only is None else [only]:
                if args.minutes and time.monotonic() - t_start > args.minutes * 60:
                    break
                name = "S%04d.Q4I" % i
                path, data = sources[name]
                op = "put" if i % 2 == 0 else "get"
                tap, _ = B.start_tap(b, simdev, os.path.join(work, "tap"))
                port, pc_tap = a, None
                if only is not None:
                    # What the CLI wrote, before the faults, and what it read, after them.
                    pc_tap, port = B.start_tap(a, None, os.path.join(work, "pc"))
                    log = os.path.join(os.path.dirname(B.CLI), "Q418File.log")
                    if os.path.exists(log):
                        os.remove(log)
                if op == "put":
                    # The device file name comes from the local name.
                    local = os.path.join(work, name)
                    os.replace(path, local)
                    argv = [B.CLI, "--port", port, "put", local]
                else:
                    outdir = os.path.join(work, "got-%g" % rate)
                    os.makedirs(outdir, exist_ok=True)
                    argv = [B.CLI, "--port", port, "get", name, "--to", outdir]
                if only is not None:
                    argv.insert(1, "--log")
                stacks = os.path.join(work, "stacks-%s-%s.txt" % (op, name))
                rc, wall, cpu, out, err = B.run_timed(
                    argv, timeout=args.timeout, on_timeout=lambda pid: save_stacks(pid, stacks))
                killed_at = time.clock_gettime(time.CLOCK_MONOTONIC)
                tap.stop()
                if rc == "timeout":
                    sys.stderr.write("overran: threads' stacks in %s; line: %s\n"
                                     % (stacks, line_activity(work, "%s-%s" % (op, name), killed_at)))
                if pc_tap is not None:
                    pc_tap.stop()
                    report_one(work, op, name, rc, wall, err, args.keep)
                walls.append(wall)
                sys.stderr.write("rate %g #%d %s %d bytes: rc %s in %.2f s %s\n"
                                 % (rate, i, op, len(data), rc, wall, first_line(err)[:80]))
                if rc != 0:
                    kind = "timeout (no exit)" if rc == "timeout" else \
                        ("rc %s: " % rc) + error_kind(err)
                    if rc == "timeout" or not err.strip():
                        corrupt.append("%s %s: %s without a message" % (op, name, rc))
                    counts[op + " failed"] += 1
                    errors[kind] += 1
                    continue
                if op == "put":
                    # Read back over a clean line, straight on the simulator.
                    back = os.path.join(work, "back")
                    os.makedirs(back, exist_ok=True)
                    brc, _, _, _, berr = B.run_timed(
                        [B.CLI, "--port", simdev, "get", name, "--to", back, "--overwrite"],
                        timeout=120)
                    if brc != 0:
                        if "NOT FOUND" in berr:
                            # Exit 0, yet the device has no file of that name: the
                            # command's name was damaged on the line and the file
                            # went in under another name. The user was told success.
                            lrc, _, _, lout, _ = B.run_timed(
                                [B.CLI, "--port", simdev, "ls"], timeout=60)
                            stray = [w for w in lout.split() if re.match(
                                r"^[A-Za-z0-9_-]{1,12}\.[A-Za-z0-9]{3}$", w) and
                                w not in sources]
                            counts["put SILENT CORRUPTION"] += 1
                            corrupt.append("put %s: exit 0 but not stored under its name; "
                                           "names not sent: %s" % (name, " ".join(stray) or "none"))
                        else:
                            counts["put read-back failed"] += 1
                            errors["read-back: " + error_kind(berr)] += 1
                        continue
                    with open(os.path.join(back, name), "rb") as f:
                        got = f.read()
                else:
                    with open(os.path.join(outdir, name), "rb") as f:
                        got = f.read()
                if got == data:
                    counts[op + " ok"] += 1
                    bytes_ok += len(data)
                else:
                    counts[op + " SILENT CORRUPTION"] += 1
                    corrupt.append("%s %s: %d bytes sent, %d arrived" %
                                   (op, name, len(data), len(got)))
        finally:
            relay_err = relay.stop()
            sim.stop()
        rows.append((rate, counts, errors, corrupt, walls, bytes_ok, relay_err.strip()))

    print("R1 soak, %s transfers per rate (puts and gets alternating), files 0..%d bytes, "
          "relay %s, seed %d, simulator options '%s', %s, build %s, load at start %s, at end %s, "
          "%.0f s" % ("/".join(str(len(r[4])) for r in rows) + " of %d" % args.transfers,
             args.max_size, "%d baud" % args.baud if args.baud else "unpaced",
             args.seed, args.sim_args, time.strftime("%Y-%m-%d %H:%M"), B.git_rev(), start_load,
             B.load(),
             time.monotonic() - t_start))
    print("%-8s %5s %6s %6s %6s %6s %8s %9s %9s %10s  %s" %
          ("rate", "runs", "put ok", "put er", "get ok", "get er", "silent", "success%", "max s",
           "mean s", "relay"))
    for rate, counts, errors, corrupt, walls, bytes_ok, relay_err in rows:
        n = len(walls)
        ok = counts["put ok"] + counts["get ok"]
        silent = counts["put SILENT CORRUPTION"] + counts["get SILENT CORRUPTION"] + \
            sum(1 for c in corrupt if "without a message" in c)
        print("%-8g %5d %6d %6d %6d %6d %8d %9.1f %9.2f %10.2f  %s" %
              (rate, n, counts["put ok"], counts["put failed"] + counts["put read-back failed"],
               counts["get ok"], counts["get failed"], silent, 100.0 * ok / max(n, 1),
               max(walls or [0]), sum(walls) / max(n, 1), relay_err.replace("q418relay: ", "")))
    for rate, counts, errors, corrupt, walls, bytes_ok, relay_err in rows:
        for kind, k in errors.most_common():
            print("  rate %g: %3d x %s" % (rate, k, kind))
        for c in corrupt:
            print("  rate %g: CORRUPT %s" % (rate, c))
    print("silent = exit 0 with different contents, or a failure without a message "
          "(must be 0); work files in %s" % work)


if __name__ == "__main__":
    main()
