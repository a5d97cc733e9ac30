#!/usr/bin/env python3
"""Per-block reaction times from the tap's records of a p1_paced.py run.

    python3 bench/transfer/reaction.py WORKDIR RUN:BLOCKS:REPLIES ...

RUN is a record prefix in WORKDIR (put-0, get-16, lrzsz-A-0 ...), BLOCKS and
REPLIES the tap sides ("a" or "b") that carry the blocks and the replies
(put and lrzsz-A: a:b; get and lrzsz-B: b:a). For each run it prints, in ms:
- "last byte -> ACK": from the last byte of each block seen by the tap to the
  first ACK after it (on a get: the relay's pacing of the block, our
  receiver's reaction and the ACK's way back);
- "ACK -> next block": from the ACK before each block to that block's first
  byte (the sender's reaction plus the relay's and the tap's own delays).
"""
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as B  # noqa: E402

BLOCK = 3 + 1024 + 2


def block_starts(stream):
    d = stream.data
    pos = d.find(bytes([B.STX, 1, 0xFE]))
    starts = []
    while pos >= 0 and pos + BLOCK <= len(d) and d[pos] == B.STX:
        starts.append(pos)
        pos += BLOCK
    return starts


def summary(label, values):
    values = sorted(values)
    if not values:
        return "%-20s none" % label
    return "%-20s n=%d med %.2f mean %.2f p90 %.2f p99 %.2f" % (
        label, len(values), statistics.median(values), statistics.mean(values),
        values[int(0.9 * len(values))], values[int(0.99 * len(values))])


def reactions(blocks, replies):
    """Per block, in ms: (last byte -> ACK list, ACK -> next block list)."""
    starts = block_starts(blocks)
    to_ack, to_next = [], []
    for s in starts:
        t_last = blocks.time_of(s + BLOCK - 1)
        i = replies.data.find(bytes([B.ACK]), replies.first_offset_at(t_last))
        if i >= 0:
            to_ack.append((replies.time_of(i) - t_last) * 1000)
    for s in starts[1:]:
        t = blocks.time_of(s)
        i = replies.first_offset_at(t) - 1
        while i >= 0 and replies.data[i] != B.ACK:
            i -= 1
        if i >= 0:
            to_next.append((t - replies.time_of(i)) * 1000)
    return to_ack, to_next


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    work = sys.argv[1]
    for arg in sys.argv[2:]:
        run, bside, rside = arg.split(":")
        to_ack, to_next = reactions(B.Stream(os.path.join(work, run), bside),
                                    B.Stream(os.path.join(work, run), rside))
        print(run)
        print("  " + summary("last byte -> ACK", to_ack))
        print("  " + summary("ACK -> next block", to_next))


if __name__ == "__main__":
    main()
