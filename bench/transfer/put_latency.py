#!/usr/bin/env python3
"""P5: small puts, one after the other, as operators make them.
1. From the device's readiness answer to block 1: one `q418 put` of --puts
   files (1 KiB each) straight on q418sim behind the timing tap (unpaced), for
   each 'C' repeat interval of --intervals; per put, the time from the answer's
   closing Ctrl-Z (device side) to the first byte of block 1 (PC side), both
   as the tap saw them. Goal: median <= 5 ms for every interval.
2. Twenty 4 KiB puts in one `q418 put` on the paced line (q418relay --baud,
   the simulator behind the tap on side B): the command's wall time against
   the line time of every byte that crossed (both directions, from the tap's
   records: commands, answers, listings of the name check, blocks, replies).
   Goal: at most 1.10 x.
3. The same twenty puts unpaced, with a device that repeats 'C' every 3 s.
   Goal: under 1 s.

usage: put_latency.py [--puts 50] [--intervals 1000,3000,10000] [--baud 115200]"""
import argparse
import os
import statistics
import tempfile
import time

import benchlib as B

CTRL_Z = 0x1A


def make_files(work, count, size, seed):
    paths = []
    for i in range(count):
        p = os.path.join(work, "P%03d.Q4I" % i)
        B.write_random(p, size, seed + i)
        paths.append(p)
    return paths


def answer_to_block1(prefix, device_side, pc_side):
    """Per block 1 the PC sent: seconds from the last Ctrl-Z the device sent
    before it (the end of the readiness answer) to its first byte."""
    dev, pc = B.Stream(prefix, device_side), B.Stream(prefix, pc_side)
    out = []
    pos = 0
    while True:
        i = pc.data.find(bytes([B.STX, 1, 0xFE]), pos)
        j = pc.data.find(bytes([0x01, 1, 0xFE]), pos)  # a 128-byte block 1
        k = min(x for x in (i, j) if x >= 0) if max(i, j) >= 0 else -1
        if k < 0:
            return out
        t1 = pc.time_of(k)
        z = dev.data.rfind(bytes([CTRL_Z]), 0, dev.first_offset_at(t1 + 1e-9))
        if z >= 0:
            out.append(t1 - dev.time_of(z))
        pos = k + 3


def run_put(port, files, baud=None):
    argv = [B.CLI, "--port", port] + (["--baud", str(baud)] if baud else []) + ["put"] + files
    rc, wall, cpu, out, err = B.run_timed(argv, timeout=600)
    if rc != 0:
        print("q418 put rc %s: %s" % (rc, err.strip()[-300:]))
    return rc, wall, cpu


def part1(work, args):
    rows = []
    files = make_files(work, args.puts, 1024, 100)
    for interval in args.intervals:
        sim, dev = B.start_sim("--empty", "--size", "2048", "--handshake-interval", str(interval))
        prefix = os.path.join(work, "lat%d" % interval)
        tap, pty = B.start_tap(dev, None, prefix)
        try:
            rc, wall, _ = run_put(pty, files)
        finally:
            time.sleep(0.1)
            tap.stop()
            sim.stop()
        lat = answer_to_block1(prefix, "a", "b")
        rows.append((interval, rc, wall, lat))
    print("1. readiness answer -> block 1, %d puts of 1 KiB in one q418 put, unpaced pty" % args.puts)
    print("%12s %4s %8s %6s %10s %10s %10s" % ("'C' every ms", "rc", "wall s", "puts", "median ms",
                                              "p90 ms", "max ms"))
    for interval, rc, wall, lat in rows:
        if not lat:
            print("%12d %4s %8.2f %6d  (no block 1 seen)" % (interval, rc, wall, 0))
            continue
        q = sorted(lat)
        print("%12d %4s %8.2f %6d %10.2f %10.2f %10.2f" % (
            interval, rc, wall, len(lat), 1000 * statistics.median(lat),
            1000 * q[int(0.9 * (len(q) - 1))], 1000 * q[-1]))


def part2(work, args):
    files = make_files(work, 20, 4096, 500)
    sim, dev = B.start_sim("--empty", "--size", "2048")
    relay, a, b = B.start_relay("--baud", str(args.baud))
    prefix = os.path.join(work, "paced")
    tap, _ = B.start_tap(b, dev, prefix)
    try:
        rc, wall, cpu = run_put(a, files, args.baud)
    finally:
        time.sleep(0.2)
        tap.stop()
        relay.stop()
        sim.stop()
    pc, devs = B.Stream(prefix, "a"), B.Stream(prefix, "b")
    nbytes = len(pc.data) + len(devs.data)
    line = nbytes * 10.0 / args.baud
    span = max(pc.times[-1], devs.times[-1]) - min(pc.times[0], devs.times[0])
    print("2. twenty 4 KiB puts in one q418 put, paced %d baud: rc %s, %d bytes crossed "
          "(PC %d, device %d), line time %.3f s; command %.3f s = %.3f x; tap first to last "
          "byte %.3f s = %.3f x; cpu %.2f s"
          % (args.baud, rc, nbytes, len(pc.data), len(devs.data), line, wall, wall / line,
             span, span / line, cpu))
    return files


def part3(work, files):
    sim, dev = B.start_sim("--empty", "--size", "2048", "--handshake-interval", "3000")
    try:
        rc, wall, cpu = run_put(dev, files)
    finally:
        sim.stop()
    print("3. the same twenty puts unpaced, device repeating 'C' every 3 s: rc %s, %.3f s "
          "(cpu %.2f s)" % (rc, wall, cpu))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--puts", type=int, default=50)
    ap.add_argument("--intervals", default="1000,3000,10000")
    ap.add_argument("--baud", type=int, default=115200)
    B.add_rt_all(ap)
    args = B.parse_args_with_priority(ap)
    args.intervals = [int(x) for x in args.intervals.split(",")]
    B.need(B.SIM, B.RELAY, B.CLI, B.TAP)
    work = tempfile.mkdtemp(prefix="q418p5-")
    load0 = B.load()
    print("P5, %s, build %s, load at start %s" % (time.strftime("%Y-%m-%d %H:%M"), B.git_rev(),
                                                  load0))
    part1(work, args)
    files = part2(work, args)
    part3(work, files)
    print("load at end %s; work files in %s" % (B.load(), work))


if __name__ == "__main__":
    main()
