#!/usr/bin/env python3
"""Block-by-block account of one XMODEM transfer recorded by two q418tap taps:
PC_PREFIX (between the CLI and the relay: .b what the CLI wrote, .a what it
read) and DEV_PREFIX (between the relay and the simulator: .a what the
simulator read, .b what it wrote). So each direction is seen before and after
the relay's faults.

usage: blocks.py PC_PREFIX DEV_PREFIX put|get [--all]

Prints the events of both sides on one time line (with --all: every one;
otherwise only the quiet spells of a second or more and what ended them), then
per block: how often it was sent, in which sizes, how it arrived and what the
receiver answered."""
import collections
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "transfer"))
import benchlib as B  # noqa: E402

SOH, STX, EOT, ACK, NAK, CAN, C = 0x01, 0x02, 0x04, 0x06, 0x15, 0x18, 0x43


def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def events(stream, blocks):
    """(time, kind, detail) for a stream. On the sending side: blocks (a
    damaged one is skipped whole), EOT and CAN standing alone, and runs of
    other bytes (commands, or what is left of a block whose header was hit).
    On the answering side: ACK, NAK, CAN, C and runs of text."""
    d = stream.data
    out = []
    i = 0
    run = bytearray()
    run_at = 0

    def flush():
        if len(run) == 1 and run[0] in (EOT, CAN):
            out.append((stream.time_of(run_at), "EOT" if run[0] == EOT else "CAN", None))
        elif run:
            out.append((stream.time_of(run_at), "text", bytes(run)))
        run.clear()

    while i < len(d):
        b = d[i]
        if blocks and b in (SOH, STX) and i + 2 < len(d) and d[i + 1] ^ d[i + 2] == 0xFF:
            flush()
            size = 128 if b == SOH else 1024
            frame = d[i:i + 3 + size + 2]
            whole = len(frame) == 3 + size + 2
            good = whole and crc16(frame[3:3 + size]) == (frame[-2] << 8 | frame[-1])
            out.append((stream.time_of(i), "block",
                        (d[i + 1], size, "ok" if good else ("bad crc" if whole else "cut"))))
            i += len(frame)
            continue
        if not blocks and b in (ACK, NAK, CAN, C) and not (b == C and run):
            flush()
            out.append((stream.time_of(i), {ACK: "ACK", NAK: "NAK", CAN: "CAN", C: "C"}[b], None))
        elif blocks and b in (EOT, CAN) and not run and (
                i + 1 == len(d) or d[i + 1] in (SOH, STX, EOT, CAN)):
            flush()
            run_at = i
            run.append(b)
            flush()
        else:
            if not run:
                run_at = i
            run.append(b)
        i += 1
    flush()
    return out


def show(ev):
    t, kind, x = ev
    if kind == "block":
        return "blk %d (%d) %s" % x
    if kind == "text":
        s = x[:40].decode("latin-1")
        return "%d bytes %r" % (len(x), s)
    return kind


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    pc, dev, op = sys.argv[1], sys.argv[2], sys.argv[3]
    show_all = "--all" in sys.argv[4:]
    pc_out, pc_in = B.Stream(pc, "b"), B.Stream(pc, "a")
    dev_in, dev_out = B.Stream(dev, "a"), B.Stream(dev, "b")
    if op == "put":
        lanes = [("PC sent", events(pc_out, True)), ("dev got", events(dev_in, True)),
                 ("dev said", events(dev_out, False)), ("PC heard", events(pc_in, False))]
    else:
        lanes = [("dev sent", events(dev_out, True)), ("PC got", events(pc_in, True)),
                 ("PC said", events(pc_out, False)), ("dev heard", events(dev_in, False))]
    line = sorted(((t, lane, k, x) for lane, evs in lanes for t, k, x in evs),
                  key=lambda e: e[0])
    if not line:
        print("no bytes recorded")
        return
    t0 = line[0][0]
    print("%d events, %.2f s from the first byte to the last" % (len(line), line[-1][0] - t0))
    prev = t0
    quiet = []
    for t, lane, k, x in line:
        gap = t - prev
        if show_all or gap >= 1.0:
            print("  %8.3f  +%6.3f  %-8s %s" % (t - t0, gap, lane, show((t, k, x))))
        if gap >= 1.0:
            quiet.append(gap)
        prev = t
    print("quiet spells of 1 s or more: %d, %.1f s in all%s" %
          (len(quiet), sum(quiet), (", longest %.2f s" % max(quiet)) if quiet else ""))

    # Per block, on the sending side: tries and sizes; how they arrived; the
    # answers. A block number that differs from the previous send's starts a
    # new block (numbers wrap at 256).
    sent_lane, got_lane, said_lane = lanes[0][0], lanes[1][0], lanes[2][0]
    per = []
    for t, lane, k, x in line:
        if lane == sent_lane and k == "block":
            n, size, _ = x
            if not per or per[-1]["n"] != n:
                per.append({"n": n, "tries": 0, "sizes": collections.Counter(),
                            "arrived": collections.Counter(), "answers": collections.Counter(),
                            "first": t, "last": t})
            p = per[-1]
            p["tries"] += 1
            p["sizes"][size] += 1
            p["last"] = t
        elif lane == got_lane and k == "block" and per and x[0] == per[-1]["n"]:
            per[-1]["arrived"][x[2]] += 1
        elif lane == said_lane and per and k in ("ACK", "NAK", "CAN", "C"):
            per[-1]["answers"][k] += 1
    sizes = collections.Counter()
    for p in per:
        sizes.update(p["sizes"])
    repeated = [p for p in per if p["tries"] > 1]
    print("blocks: %d, %d sends; sizes %s; %d sent more than once, %.1f s from their first "
          "to their last send" %
          (len(per), sum(p["tries"] for p in per),
           ", ".join("%d x %d" % (v, k) for k, v in sorted(sizes.items())), len(repeated),
           sum(p["last"] - p["first"] for p in repeated)))
    if len(per) > 1:
        span = per[-1]["first"] - per[0]["first"]
        print("from the first send of block #1 to the first send of block #%d: %.1f s, %.0f ms "
              "per block" % (len(per), span, 1000 * span / (len(per) - 1)))
    for i, p in enumerate(per):
        if p["tries"] > 1 or show_all:
            print("  #%d (blk %d): %d sends (%s), arrived %s, answers %s, %.2f s first to last send" %
                  (i + 1, p["n"], p["tries"],
                   ", ".join("%d x %d" % (v, k) for k, v in sorted(p["sizes"].items())),
                   dict(p["arrived"]), dict(p["answers"]), p["last"] - p["first"]))

if __name__ == "__main__":
    main()
