#!/usr/bin/env python3
"""CPU of the `q418` tool while it receives: a file is put on q418sim, then
fetched --runs times through q418relay paced at --baud (sim behind a q418tap
bridge). Prints the wall and CPU time of each get; with --wrap, the get runs
under a profiler, e.g. --wrap "perf stat -e context-switches,syscalls:sys_enter_read --".

usage: get_cpu.py [--size BYTES] [--baud N] [--runs N] [--wrap 'CMD ...']"""
import argparse
import os
import tempfile
import time

import benchlib as B


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=262144)
    ap.add_argument("--baud", type=int, default=115200)
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--wrap", default="")
    args = ap.parse_args()
    B.need(B.SIM, B.RELAY, B.CLI, B.TAP)
    work = tempfile.mkdtemp(prefix="q418getcpu-")
    name = "BENCH.Q4I"
    src = os.path.join(work, name)
    data = B.write_random(src, args.size, 5)
    load0 = B.load()
    sim, dev = B.start_sim("--empty", "--size", str(args.size // 1024 + 64))
    relay, a, b = B.start_relay("--baud", str(args.baud))
    tap, _ = B.start_tap(b, dev, os.path.join(work, "tap"))
    rows = []
    try:
        rows.append(("put",) + B.run_timed([B.CLI, "--port", a, "put", src])[:3])
        for _ in range(args.runs):
            out = os.path.join(work, "got")
            os.makedirs(out, exist_ok=True)
            r = B.run_timed(args.wrap.split() + [B.CLI, "--port", a, "get", name, "--to", out,
                                                 "--overwrite"])
            with open(os.path.join(out, name), "rb") as f:
                same = f.read() == data
            rows.append(("get" + ("" if same else " (DIFFERENT)"),) + r[:3])
            if args.wrap:
                print(r[4].strip())
    finally:
        tap.stop()
        relay.stop()
        sim.stop()
    print("q418 CPU, %d bytes at %d baud, %s, build %s, load at start %s, at end %s"
          % (args.size, args.baud, time.strftime("%Y-%m-%d %H:%M"), B.git_rev(), load0, B.load()))
    print("%-6s %4s %8s %8s %8s" % ("op", "rc", "wall s", "cpu s", "% core"))
    for op, rc, wall, cpu in rows:
        print("%-6s %4s %8.2f %8.2f %8.1f" % (op, rc, wall, cpu, 100 * cpu / wall))


if __name__ == "__main__":
    main()
