#!/usr/bin/env python3
"""P2: XMODEM-1K on unpaced pseudo-terminals, our engine against lrzsz, with
the same lrzsz peer for both. q418relay without pacing joins side A and side
B; the program measured runs on side A, the lrzsz peer behind the timing tap
(q418tap) on side B.
  send:    q418xfer send -> rx -c     against   sx -k -> rx -c
  receive: sx -k -> q418xfer recv     against   sx -k -> rx -c
The sender starts first and the receiver 0.5 s later (a receiver's first 'C'
sent before the sender's port is open would be lost); --receiver-first turns
that round, as a device imposes it (q418xfer send opens its port at once and
starts its transfer on the first byte it receives). Time: the data phase
seen by the tap, first byte of block 1 to the first ACK after the last block,
so start-up and the end (rx flushes its last ACK as it exits) do not count.
rx flushes its input right after each ACK it writes: a block that the
sender starts before that flush loses bytes and is repeated after rx's
time-out. --turnaround MS delays the first byte of each block on the relay
(direction towards the receiver) to keep clear of it; repeats are counted.
The runs of a pair alternate; ratio = lrzsz median / ours median. The tested
program's own share is printed beside it: the median over all blocks of the
sender's reaction (ACK -> next block, seen by the tap) or the receiver's
(last byte of a block -> ACK); both include the same relay and tap hops.

usage: p2_unpaced.py [--size BYTES] [--runs N] [--turnaround MS] [--receiver-first]
Prints one table."""
import argparse
import os
import statistics
import subprocess
import time

import benchlib as B
from reaction import reactions


def one(work, src, data, way, tested, turn, receiver_first=False, relay_extra=()):
    """way 'send': tested sender on A, rx behind the tap; 'receive': sx behind
    the tap, tested receiver on A. receiver_first: the receiver starts 0.5 s
    before the sender, as a device does after its "OK" (q418xfer send opens
    its port first and starts its transfer when told to). relay_extra: more
    q418relay options (e.g. --baud, --chunk). Returns (span s, repeats, ok,
    reaction ms of the tested side per block: ACK -> next block on a send,
    last byte -> ACK on a receive, receiver's CPU s)."""
    relay_args = list(relay_extra)
    if turn:
        relay_args += ["--turnaround-ab" if way == "send" else "--turnaround-ba", str(turn)]
    relay, a, b = B.start_relay(*relay_args)
    prefix = os.path.join(work, "tap")
    tap, pty = B.start_tap(b, None, prefix)
    out = os.path.join(work, "out.bin")
    if os.path.exists(out):
        os.unlink(out)
    procs = []
    rrc = "timeout"
    try:
        with open(a, "r+b", buffering=0) as af, open(pty, "r+b", buffering=0) as pf:
            if way == "send":
                if tested == "ours":
                    s = [B.XFER, "send", a, src], {"stdout": subprocess.DEVNULL}
                else:
                    s = ["sx", "-k", "-b", "-q", src], {"stdin": af, "stdout": af}
                r = ["rx", "-c", "-b", "-q", "out.bin"], {"stdin": pf, "stdout": pf}
            else:
                s = ["sx", "-k", "-b", "-q", src], {"stdin": pf, "stdout": pf}
                if tested == "ours":
                    r = [B.XFER, "recv", a, out], {"stdout": subprocess.DEVNULL}
                else:
                    r = ["rx", "-c", "-b", "-q", "out.bin"], {"stdin": af, "stdout": af}
            if receiver_first and s[0][0] == B.XFER:
                # Its port open before the receiver's first 'C', its transfer after it.
                s[0].insert(2, "--start-on-input")
            first, second = (r, s) if receiver_first else (s, r)
            fp = subprocess.Popen(B.prio(first[0]), stderr=subprocess.DEVNULL, cwd=work,
                                  **first[1])
            procs.append(fp)
            time.sleep(0.5)
            np_ = subprocess.Popen(B.prio(second[0]), stderr=subprocess.DEVNULL, cwd=work,
                                   **second[1])
            procs.append(np_)
            sp, rp = (np_, fp) if receiver_first else (fp, np_)
            rcpu = None
            deadline = time.monotonic() + 600
            while time.monotonic() < deadline:
                pid, status, usage = os.wait4(rp.pid, os.WNOHANG)
                if pid:
                    rp.returncode = os.waitstatus_to_exitcode(status)
                    rrc = rp.returncode
                    rcpu = usage.ru_utime + usage.ru_stime
                    break
                time.sleep(0.05)
            try:
                sp.wait(2)
            except subprocess.TimeoutExpired:
                pass
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        time.sleep(0.1)
        tap.stop()
        relay.stop()
    try:
        with open(out, "rb") as f:
            got = f.read()
    except OSError:
        got = b""
    ok = rrc == 0 and got[:len(data)] == data and not got[len(data):].strip(b"\x1a")
    blocks, replies = ("a", "b") if way == "send" else ("b", "a")
    bs, rs = B.Stream(prefix, blocks), B.Stream(prefix, replies)
    try:
        ph = B.data_phase(bs, rs)
    except ValueError as e:  # a transfer that ended early: shown as a bad run
        print("%s %s: %s" % (way, tested, e))
        return float("nan"), 0, False, [], rcpu
    to_ack, to_next = reactions(bs, rs)
    return ph["span"], ph["repeats"], ok, to_next if way == "send" else to_ack, rcpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=4 << 20)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--turnaround", type=float, default=0.0)
    ap.add_argument("--receiver-first", action="store_true",
                    help="start the receiver first, as a device does after its OK")
    B.add_rt_all(ap)
    args = B.parse_args_with_priority(ap)
    B.need(B.RELAY, B.XFER, B.TAP)
    work, src, data = B.work_with_file("q418p2-", args.size, 4418)
    start_load = B.load()
    rows = []
    for way in ("send", "receive"):
        res = {"ours": [], "lrzsz": []}
        for i in range(args.runs):
            order = ["ours", "lrzsz"] if i % 2 == 0 else ["lrzsz", "ours"]
            for who in order:
                res[who].append(one(work, src, data, way, who, args.turnaround,
                                    args.receiver_first))
        rows.append((way, res))

    print("P2 unpaced ptys (q418relay, turnaround %g ms towards the receiver), %s first, "
          "%d bytes, %d runs each, %s priority, %s, build %s, load at start %s, at end %s"
          % (args.turnaround, "receiver" if args.receiver_first else "sender", args.size, args.runs, "real-time" if args.rt_all else "normal", time.strftime("%Y-%m-%d %H:%M"),
             B.git_rev(), start_load, B.load()))
    print("%-8s %-24s %9s %9s %9s %9s %7s %7s  %s" % ("way", "ours / lrzsz", "ours s", "lrzsz s",
                                                      "ours MB/s", "lrzsz MB/s", "ratio", "clean",
                                                      "runs s (repeated blocks) ours | lrzsz; bad"))
    for way, res in rows:
        mo = statistics.median(x[0] for x in res["ours"])
        ml = statistics.median(x[0] for x in res["lrzsz"])
        pair = "q418xfer->rx / sx->rx" if way == "send" else "sx->q418xfer / sx->rx"
        runs = " ".join("%.3f(%d)" % (x[0], x[1]) for x in res["ours"]) + " | " + \
            " ".join("%.3f(%d)" % (x[0], x[1]) for x in res["lrzsz"])
        bad = sum(not x[2] for x in res["ours"]), sum(not x[2] for x in res["lrzsz"])
        clean_o = [x[0] for x in res["ours"] if x[1] == 0]
        clean_l = [x[0] for x in res["lrzsz"] if x[1] == 0]
        clean = "%.2f" % (min(clean_l) / min(clean_o)) if clean_o and clean_l else "-"
        print("%-8s %-24s %9.3f %9.3f %9.2f %9.2f %7.2f %7s  %s; %d/%d"
              % (way, pair, mo, ml, args.size / mo / 1e6, args.size / ml / 1e6, ml / mo, clean,
                 runs, bad[0], bad[1]))
    print("%-8s %16s %16s  (median over every block of all runs, us)" % ("way", "ours react",
                                                                           "lrzsz react"))
    for way, res in rows:
        ro = statistics.median(v for x in res["ours"] for v in x[3]) * 1000
        rl = statistics.median(v for x in res["lrzsz"] for v in x[3]) * 1000
        print("%-8s %16.1f %16.1f  (%s)" % (way, ro, rl, "ACK -> next block" if way == "send"
                                             else "last byte -> ACK"))
    print("ratio = lrzsz median / ours median (goal >= 1.0); clean = the same with the fastest "
          "run that repeated no block on each side; work files in %s" % work)


if __name__ == "__main__":
    main()
