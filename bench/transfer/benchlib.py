"""Shared helpers of the transfer, soak and unplug benchmarks: start the
simulator, the relay and the timing tap; make test files; read the tap's
records and time the XMODEM-1K data phase."""
import bisect
import os
import random
import resource
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.abspath(os.environ.get("Q418_BUILD", os.path.join(ROOT, "build-bench")))

SIM = os.path.join(BUILD, "sim", "q418sim")
RELAY = os.path.join(BUILD, "bench", "relay", "q418relay")
CLI = os.path.join(BUILD, "cli", "q418")
TAP = os.path.join(BUILD, "bench", "transfer", "q418tap")
XFER = os.path.join(BUILD, "bench", "transfer", "q418xfer")

STX, EOT, ACK, NAK, CAN = 0x02, 0x04, 0x06, 0x15, 0x18


def need(*paths):
    for p in paths:
        if not os.access(p, os.X_OK):
            sys.exit("missing %s: build with\n  cmake -S . -B build-bench -G Ninja "
                     "-DCMAKE_BUILD_TYPE=Release && ninja -C build-bench -j2" % p)


def load():
    return "%.2f %.2f %.2f" % os.getloadavg()


def git_rev():
    try:
        rev = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        return rev + ("+dirty" if dirty else "")
    except OSError:
        return "?"


class Proc:
    """A helper program that prints device paths on its first lines."""

    def __init__(self, argv, lines=1):
        self.argv = argv
        self.p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL, text=True)
        self.lines = []
        for _ in range(lines):
            line = self.p.stdout.readline()
            if not line:
                raise RuntimeError("%s: %s" % (argv[0], self.p.stderr.read()))
            self.lines.append(line.strip())

    def stop(self, timeout=5):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGINT)
            try:
                self.p.wait(timeout)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        err = self.p.stderr.read()
        self.p.stdout.close()
        self.p.stderr.close()
        return err

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()


def start_sim(*args):
    s = Proc(prio([SIM] + list(args)))
    return s, s.lines[0]


# Line stand-ins (relay, tap) may run at a real-time priority so that other
# load on the machine disturbs the line less than the programs measured.
LINE_PRIORITY = []


# --rt-all: the programs measured too (CLI, simulator, lrzsz, q418xfer), one
# step below the line, to see what the programs do on a quiet machine.
PROGRAM_PRIORITY = []


def set_line_priority(rt, programs=False):
    LINE_PRIORITY[:] = ["chrt", "-f", "20"] if rt or programs else []
    PROGRAM_PRIORITY[:] = ["chrt", "-f", "10"] if programs else []


def add_rt_all(parser):
    parser.add_argument("--rt-all", action="store_true",
                        help="relay and tap at chrt -f 20, the programs at chrt -f 10")


def parse_args_with_priority(parser):
    """Parses; --rt-all (see add_rt_all) sets the priorities."""
    args = parser.parse_args()
    set_line_priority(args.rt_all, args.rt_all)
    return args


def work_with_file(prefix, size, seed):
    """A fresh work folder with a random file src.bin: (folder, path, bytes)."""
    work = tempfile.mkdtemp(prefix=prefix)
    src = os.path.join(work, "src.bin")
    return work, src, write_random(src, size, seed)


def prio(argv):
    return PROGRAM_PRIORITY + list(argv)


def start_relay(*args):
    r = Proc(LINE_PRIORITY + [RELAY] + list(args), lines=2)
    a = r.lines[0].split(None, 1)[1]
    b = r.lines[1].split(None, 1)[1]
    return r, a, b


def start_tap(dev1, dev2, prefix):
    """dev2 None: the tap makes a pty for the other program (returned)."""
    t = Proc(LINE_PRIORITY + [TAP, dev1, dev2 or "--pty", prefix])
    return t, t.lines[0]


def random_bytes(size, rng):
    """Random bytes without 0x1A (the device cuts a file at its first Ctrl-Z)."""
    data = bytearray(rng.getrandbits(8) for _ in range(size)) if size < 4096 else \
        bytearray(rng.randbytes(size))
    return bytes(data.replace(b"\x1a", b"\x1b"))


def write_random(path, size, seed):
    rng = random.Random(seed)
    data = random_bytes(size, rng)
    with open(path, "wb") as f:
        f.write(data)
    return data


def run_timed(argv, timeout=None, on_timeout=None, **kw):
    """Runs a program; returns (rc, wall s, child cpu s, stdout, stderr).
    on_timeout(pid), when given, runs before a program that overran is killed
    (e.g. to take its threads' stacks)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    # errors="replace": a message may quote a device answer damaged on the line.
    with subprocess.Popen(prio(argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          errors="replace", stdin=subprocess.DEVNULL, **kw) as p:
        try:
            out, err = p.communicate(timeout=timeout)
            rc = p.returncode
        except subprocess.TimeoutExpired:
            if on_timeout:
                on_timeout(p.pid)
            p.kill()
            out, err = p.communicate()
            rc = "timeout"
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return rc, wall, cpu, out, err


class Stream:
    """One direction recorded by the tap: bytes and the time of each chunk."""

    def __init__(self, prefix, side):
        with open("%s.%s.bin" % (prefix, side), "rb") as f:
            self.data = f.read()
        self.offsets, self.times = [], []
        with open("%s.%s.idx" % (prefix, side)) as f:
            for line in f:
                o, t = line.split()
                self.offsets.append(int(o))
                self.times.append(int(t) / 1e9)

    def time_of(self, offset):
        i = bisect.bisect_right(self.offsets, offset) - 1
        return self.times[i]

    def first_offset_at(self, t):
        """The first byte read at or after time t."""
        i = bisect.bisect_left(self.times, t)
        return self.offsets[i] if i < len(self.offsets) else len(self.data)


def data_phase(blocks_stream, replies_stream, block_len=1024):
    """Times the data phase of one XMODEM-1K transfer seen by the tap: from the
    first byte of block 1 to the first ACK read after the last byte of the
    last data block. Returns a dict: blocks (distinct), sent (blocks on the
    line, repeats included), repeats, naks, t_first, t_last_ack, span."""
    d = blocks_stream.data
    start = d.find(bytes([STX, 1, 0xFE]))
    if start < 0:
        raise ValueError("no first block in the stream")
    size = 3 + block_len + 2
    pos, sent, repeats, prev = start, 0, 0, None
    while pos + size <= len(d) and d[pos] == STX:
        sent += 1
        if d[pos + 1] == prev:
            repeats += 1
        prev = d[pos + 1]
        pos += size
    t_first = blocks_stream.time_of(start)
    t_last_byte = blocks_stream.time_of(pos - 1)
    r = replies_stream.data
    ro = replies_stream.first_offset_at(t_first)
    naks = r[ro:].count(bytes([NAK]))
    t_last_ack = None
    for i in range(replies_stream.first_offset_at(t_last_byte), len(r)):
        if r[i] == ACK:
            t_last_ack = replies_stream.time_of(i)
            break
    if t_last_ack is None:
        raise ValueError("no ACK after the last block (%d sent)" % sent)
    return {"blocks": sent - repeats, "sent": sent, "repeats": repeats, "naks": naks,
            "t_first": t_first, "t_last_ack": t_last_ack, "span": t_last_ack - t_first}
