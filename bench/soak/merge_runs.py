#!/usr/bin/env python3
"""Adds up the per-transfer lines versus_lrzsz.py writes to stderr, over
several runs of the same transfer indices (same --transfers, --seed and rate):
a main run, a run of the indices its --minutes cap did not reach, and lone
reruns with a longer --timeout of transfers the first time-out cut off. A
later file's line for an index and tool replaces an earlier one.

usage: merge_runs.py ours[,lrzsz] STDERR_FILE...
Prints, per tool, the counts of the main table and the commonest failures."""
import collections
import re
import sys

LINE = re.compile(r"rate (\S+) #(\d+) (\w+) (put|get) (\d+) bytes: (\S+) in ([\d.]+) s ?(.*)")


def main():
    tools = sys.argv[1].split(",")
    rows = {}
    for path in sys.argv[2:]:
        with open(path) as f:
            for line in f:
                m = LINE.match(line.rstrip("\n"))
                if m:
                    rows[(int(m.group(2)), m.group(3))] = (m.group(4), m.group(6), m.group(8),
                                                           float(m.group(7)))
    for tool in tools:
        rs = [v for (_, t), v in rows.items() if t == tool]
        c = collections.Counter((op, outcome) for op, outcome, _, _ in rs)
        silent = sum(1 for _, _, msg, _ in rs if msg.startswith("SILENT"))
        wrong = c[("put", "WRONG")] + c[("get", "WRONG")] + silent
        ok = c[("put", "ok")] + c[("get", "ok")]
        print("%-6s runs %d, put ok %d er %d, get ok %d er %d, wrong %d, success %.1f%%"
              % (tool, len(rs), c[("put", "ok")], c[("put", "failed")] + c[("put", "WRONG")],
                 c[("get", "ok")], c[("get", "failed")] + c[("get", "WRONG")], wrong,
                 100.0 * ok / max(1, len(rs))))
        kinds = collections.Counter(re.sub(r"\d+", "#", msg)[:70]
                                    for _, outcome, msg, _ in rs if outcome != "ok")
        for kind, n in kinds.most_common(6):
            print("    %3d x %s" % (n, kind))


if __name__ == "__main__":
    main()
