#!/usr/bin/env python3
"""Where a send's block cycle goes: q418xfer and sx each send a file to
`rx -c` as in p2_unpaced.py (same relay, tap and priorities) while `perf
record -a` keeps the system-call and scheduler trace points (needs root). Per block
it prints, as medians over the blocks (us):
- cycle: the sender's write of a block to its write of the next;
- ACK -> wake: the relay's write of the ACK towards the sender to the
  moment the sender has it (q418xfer: its line thread's poll returns; sx:
  its read returns the ACK);
- wake -> block: from there to the sender's write of the next block
  (q418xfer's read of the ACK after poll is inside this span);
- block -> relay: from the sender's write of a block to the relay's read of
  it returning (the first pty crossing of the block).
Trace points add their own cost at each system call, alike for both.

usage: send_trace.py [--size BYTES] [--rt-all]"""
import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import benchlib as B
import p2_unpaced

BLOCK = 1029  # STX, number, complement, 1024 data bytes, CRC
LINE = re.compile(r"\s*(\S+)\s+\d+\s+\[\d+\]\s+([\d.]+):\s+raw_syscalls:(sys_enter|sys_exit): "
                  r"NR (\d+) (.*)")
READ, WRITE, POLL = 0, 1, 7


def record(work, src, data, tested, out):
    """One p2_unpaced.py send (tested: "ours" or "lrzsz") under perf record -a."""
    perf = subprocess.Popen(["perf", "record", "-q", "-a", "-o", out, "-e",
                             "raw_syscalls:sys_enter,raw_syscalls:sys_exit,"
                             "sched:sched_wakeup,sched:sched_switch"])
    time.sleep(1)
    try:
        return p2_unpaced.one(work, src, data, "send", tested, 0)[2]
    finally:
        perf.send_signal(signal.SIGINT)
        perf.wait()


def segments(data, sender):
    """The relay's A side is its descriptor 3 (the side the sender is on)."""
    text = subprocess.run(["perf", "script", "--ns", "-i", data, "--comms",
                           "%s,q418relay" % sender], capture_output=True, text=True).stdout
    cycle, ack_wake, wake_block, block_relay = [], [], [], []
    relay_ack = polled = woke = last_write = written = None
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        comm, t, kind, nr, rest = m.group(1), float(m.group(2)), m.group(3), int(m.group(4)), m.group(5)
        args = rest.strip("()").split(", ") if kind == "sys_enter" else []
        if comm == "q418relay":
            if kind == "sys_enter" and nr == WRITE and args[0] == "3" and int(args[2], 16) == 1:
                relay_ack = t
            elif kind == "sys_exit" and nr == READ and rest.strip().endswith("= %d" % BLOCK) \
                    and written is not None:
                block_relay.append(t - written)
                written = None
            continue
        if kind == "sys_exit" and nr == POLL:
            polled = t
        elif kind == "sys_exit" and nr == READ and rest.strip().endswith("= 1") and relay_ack:
            woke = polled if sender == "q418xfer" and polled else t
            ack_wake.append(woke - relay_ack)
            relay_ack = polled = None
        elif kind == "sys_enter" and nr == WRITE and int(args[2], 16) == BLOCK:
            if last_write is not None:
                cycle.append(t - last_write)
            last_write = written = t
            if woke is not None:
                wake_block.append(t - woke)
                woke = None
    return cycle, ack_wake, wake_block, block_relay


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=1 << 20)
    ap.add_argument("--rt-all", action="store_true",
                    help="relay and tap at chrt -f 20, the programs at chrt -f 10")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("send_trace.py: perf record -a needs root")
    B.set_line_priority(args.rt_all, args.rt_all)
    B.need(B.RELAY, B.XFER, B.TAP)
    work = tempfile.mkdtemp(prefix="q418trace-")
    src = os.path.join(work, "src.bin")
    data = B.write_random(src, args.size, 4418)
    rows = []
    for who, tested in (("q418xfer", "ours"), ("sx", "lrzsz")):
        trace = os.path.join(work, who + ".perf")
        ok = record(work, src, data, tested, trace)
        rows.append((who, ok, segments(trace, who)))
    print("send of %d bytes to rx -c, unpaced relay, %s priority, %s, build %s, load %s"
          % (args.size, "real-time" if args.rt_all else "normal", time.strftime("%Y-%m-%d %H:%M"),
             B.git_rev(), B.load()))
    print("%-9s %-5s %14s %14s %14s %14s" % ("sender", "file", "cycle", "ACK -> wake",
                                              "wake -> block", "block -> relay"))
    for who, ok, segs in rows:
        cells = ["%.1f (%d)" % (statistics.median(v) * 1e6, len(v)) if v else "-" for v in segs]
        print("%-9s %-5s %14s %14s %14s %14s" % (who, "ok" if ok else "BAD", *cells))
    print("medians in us (blocks); perf data in %s" % work)


if __name__ == "__main__":
    main()
