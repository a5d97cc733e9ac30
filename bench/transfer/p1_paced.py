#!/usr/bin/env python3
"""P1: XMODEM-1K on a paced line. q418relay paces both directions at BAUD
(10 bits per byte); the `q418` command-line tool on side A, q418sim behind
side B. A timing tap (q418tap) sits between side B and the peer and records
when every byte passed; the data phase is timed from the first byte of block 1
to the ACK of the last data block. With the tap on the receiving side (put,
and lrzsz sx -> rx), the line time of that first byte and of that last ACK
(one byte time plus the turnaround each) happen outside the tap and are
added. The ceiling is N blocks x (1030 byte times + 2 x turnaround). Then
lrzsz (sx -k -> rx -c) on the same relay, both ways.

usage: p1_paced.py [--size BYTES] [--baud N] [--turnarounds 0,16] [--skip-lrzsz]
Prints one table."""
import argparse
import os
import shutil
import subprocess
import tempfile
import time

import benchlib as B


def ceiling_s(blocks, baud, turn_ms):
    return blocks * (1030 * 10.0 / baud + 2 * turn_ms / 1000.0)


def timed_phase(prefix, blocks_side, replies_side, receiver_side_tap, baud, turn_ms):
    blocks = B.Stream(prefix, blocks_side)
    replies = B.Stream(prefix, replies_side)
    ph = B.data_phase(blocks, replies)
    if receiver_side_tap:
        ph["span"] += 2 * (10.0 / baud + turn_ms / 1000.0)
    return ph


def one_transfer(op, port, b, simdev, work, tag, src, data, baud, turn):
    """`q418 --port PORT put|get` of src's file, the tap between relay side b
    and the simulator; returns (data phase, wall s, cpu s, result text)."""
    name = os.path.basename(src)
    prefix = os.path.join(work, "%s-%s" % (op, tag))
    tap, _ = B.start_tap(b, simdev, prefix)
    outdir = os.path.join(work, "got-%s" % tag)
    os.makedirs(outdir, exist_ok=True)
    argv = [B.CLI, "--port", port, "--baud", str(baud)] + (
        ["put", src] if op == "put" else ["get", name, "--to", outdir])
    rc, wall, cpu, out, err = B.run_timed(argv, timeout=600)
    time.sleep(0.2)
    tap.stop()
    ok = rc == 0
    if op == "get" and ok:
        with open(os.path.join(outdir, name), "rb") as f:
            ok = f.read() == data
    ph = timed_phase(prefix, "a" if op == "put" else "b", "b" if op == "put" else "a",
                     op == "put", baud, turn)
    return ph, wall, cpu, "ok" if ok else "FAIL rc=%s %s" % (rc, err.strip()[-60:])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=1 << 20)
    ap.add_argument("--baud", type=int, default=115200)
    ap.add_argument("--turnarounds", default="0,16")
    ap.add_argument("--skip-lrzsz", action="store_true")
    ap.add_argument("--rt", action="store_true",
                    help="run the relay and the tap at real-time priority (chrt -f 20)")
    ap.add_argument("--rt-all", action="store_true",
                    help="also the CLI, the simulator and lrzsz (chrt -f 10)")
    args = ap.parse_args()
    B.set_line_priority(args.rt, args.rt_all)
    B.need(B.SIM, B.RELAY, B.CLI, B.TAP)
    have_lrzsz = shutil.which("sx") and shutil.which("rx") and not args.skip_lrzsz

    work = tempfile.mkdtemp(prefix="q418p1-")
    name = "BENCH.Q4I"
    src = os.path.join(work, name)
    data = B.write_random(src, args.size, 418)
    rows = []
    start_load = B.load()
    for turn in [float(x) for x in args.turnarounds.split(",")]:
        relay_args = ["--baud", str(args.baud)]
        if turn:
            relay_args += ["--turnaround-ab", str(turn), "--turnaround-ba", str(turn)]
        sim, simdev = B.start_sim("--empty", "--size", str(4 * (args.size // 1024 + 64)))
        relay, a, b = B.start_relay(*relay_args)
        try:
            # ours: put (tap on the receiving side), then get (tap on the sending side)
            for op in ("put", "get"):
                ph, wall, cpu, res = one_transfer(op, a, b, simdev, work, "%g" % turn, src,
                                                  data, args.baud, turn)
                rows.append(("q418 " + op, turn, ph, wall, cpu, res))
            if have_lrzsz:
                # lrzsz on the same relay: sx on side A -> rx behind the tap, and back.
                for way in ("A->B", "B->A"):
                    prefix = os.path.join(work, "lrzsz-%s-%g" % (way[0], turn))
                    tap, pty = B.start_tap(b, None, prefix)
                    out = os.path.join(work, "rx-%s-%g.bin" % (way[0], turn))
                    sdev, rdev = (a, pty) if way == "A->B" else (pty, a)
                    with open(sdev, "r+b", buffering=0) as sf, open(rdev, "r+b", buffering=0) as rf:
                        t0 = time.monotonic()
                        sxp = subprocess.Popen(B.prio(["sx", "-k", "-b", "-q", src]), stdin=sf, stdout=sf,
                                               stderr=subprocess.DEVNULL)
                        rxp = subprocess.Popen(B.prio(["rx", "-c", "-b", "-q", os.path.basename(out)]), stdin=rf, stdout=rf,
                                               stderr=subprocess.DEVNULL, cwd=work)
                        rrc = src_rc = "timeout"
                        try:
                            rrc = rxp.wait(600)
                            wall = time.monotonic() - t0  # until the receiver has the file
                            src_rc = sxp.wait(15)
                        except subprocess.TimeoutExpired:
                            # rx flushes its output as it exits: its last ACK can be lost
                            # and sx repeats EOT until its own time-out.
                            wall = time.monotonic() - t0
                            for p in (rxp, sxp):
                                if p.poll() is None:
                                    p.kill()
                                    p.wait()
                    time.sleep(0.2)
                    tap.stop()
                    try:
                        with open(out, "rb") as f:
                            got = f.read()
                    except OSError:
                        got = b""
                    ok = got[:len(data)] == data
                    try:
                        ph = timed_phase(prefix, "a" if way == "A->B" else "b",
                                         "b" if way == "A->B" else "a", way == "A->B", args.baud,
                                         turn)
                    except ValueError as e:
                        rows.append(("lrzsz sx->rx " + way, turn, None, wall, None,
                                     "FAIL rx=%s sx=%s: %s" % (rrc, src_rc, e)))
                        continue
                    rows.append(("lrzsz sx->rx " + way, turn, ph, wall, None,
                                 ("ok" if ok else "FAIL") + " rx=%s sx=%s" % (rrc, src_rc)))
        finally:
            tap_err = relay.stop()
            sim.stop()

    print("P1 paced line, %d bytes, %d baud, %s, build %s, line at %s priority, programs at "
          "%s priority, load at start %s, at end %s"
          % (args.size, args.baud, time.strftime("%Y-%m-%d %H:%M"), B.git_rev(),
             "real-time" if args.rt or args.rt_all else "normal",
             "real-time" if args.rt_all else "normal", start_load, B.load()))
    print("%-20s %5s %6s %4s %10s %10s %8s %10s %8s %8s  %s"
          % ("transfer", "turn", "blocks", "rep", "data s", "ceiling s", "eff %",
             "command s", "cmd eff%", "cpu s", "result"))
    for who, turn, ph, wall, cpu, res in rows:
        if ph is None:
            print("%-20s %5g %s" % (who, turn, res))
            continue
        ceil = ceiling_s(ph["blocks"], args.baud, turn)
        print("%-20s %5g %6d %4d %10.3f %10.3f %8.2f %10.3f %8.2f %8s  %s"
              % (who, turn, ph["blocks"], ph["repeats"], ph["span"], ceil, 100 * ceil / ph["span"],
                 wall, 100 * ceil / wall, "-" if cpu is None else "%.3f" % cpu, res))
    print("eff %% = ceiling / data phase; cmd eff %% = ceiling / whole command (lrzsz: "
          "both started to rx's exit); cpu s = the q418 process; work files in %s" % work)


if __name__ == "__main__":
    main()
