#!/usr/bin/env python3
"""P6: CPU of one receive on the paced line, ours against lrzsz from the same
sender in the same run. q418relay --baud joins side A and side B; `sx -k`
sends from behind the timing tap on side B; the receiver on side A is
`q418xfer recv` or `rx -c`, in turn. Each relay kind is run: per byte (the
relay writes every byte when it is due) and in chunks (--chunk N: N bytes
at a time, as a USB adapter or a UART FIFO hands them over). CPU: the
receiver process alone (wait4), all threads. The data phase of each run is
timed as in P1 (first byte of block 1 to the first ACK after the last block,
the tap on the sending side) against the line's ceiling.
Goal: ours/rx CPU <= 1.0 on both relays, data phase >= 98% of the ceiling.

usage: recv_cpu.py [--size BYTES] [--baud N] [--chunks 1,64] [--runs 1] [--rt-all]"""
import argparse
import os
import time

import benchlib as B
import p2_unpaced


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=1 << 20)
    ap.add_argument("--baud", type=int, default=115200)
    ap.add_argument("--chunks", default="1,64")
    ap.add_argument("--runs", type=int, default=1)
    B.add_rt_all(ap)
    args = B.parse_args_with_priority(ap)
    B.need(B.RELAY, B.XFER, B.TAP)
    work, src, data = B.work_with_file("q418p6-", args.size, 6418)
    blocks = (args.size + 1023) // 1024
    ceiling = blocks * 1030 * 10.0 / args.baud
    load0 = B.load()
    rows = []
    for chunk in [int(c) for c in args.chunks.split(",")]:
        extra = ["--baud", str(args.baud), "--chunk", str(chunk)]
        for i in range(args.runs):
            for who in (["ours", "lrzsz"] if i % 2 == 0 else ["lrzsz", "ours"]):
                span, rep, ok, _, cpu = p2_unpaced.one(work, src, data, "receive", who, 0,
                                                       relay_extra=extra)
                rows.append((chunk, who, span, rep, ok, cpu))
    print("P6 receive CPU, %d bytes at %d baud, sx -k -> q418xfer recv | rx -c, %s, build %s, "
          "load at start %s, at end %s" % (args.size, args.baud, time.strftime("%Y-%m-%d %H:%M"),
                                           B.git_rev(), load0, B.load()))
    print("%-6s %-8s %9s %8s %5s %4s %8s" % ("chunk", "receiver", "data s", "eff %", "rep", "ok",
                                             "cpu s"))
    for chunk, who, span, rep, ok, cpu in rows:
        print("%-6d %-8s %9.3f %8.2f %5d %4s %8.3f" % (chunk, who, span, 100 * ceiling / span, rep,
                                                      "ok" if ok else "BAD",
                                                      cpu if cpu is not None else float("nan")))
    for chunk in sorted({r[0] for r in rows}):
        ours = [r[5] for r in rows if r[0] == chunk and r[1] == "ours" and r[5] is not None]
        rx = [r[5] for r in rows if r[0] == chunk and r[1] == "lrzsz" and r[5] is not None]
        if ours and rx:
            print("chunk %d: cpu ours/rx = %.3f / %.3f = %.2f (goal <= 1.0)"
                  % (chunk, sum(ours) / len(ours), sum(rx) / len(rx), sum(ours) / sum(rx) * len(rx)
                     / len(ours)))
    print("ceiling %.3f s; work files in %s" % (ceiling, work))


if __name__ == "__main__":
    main()
